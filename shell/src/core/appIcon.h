#pragma once
// The program's icon, drawn in code: a lit relief disc on a dark tile, opaque RGBA.
#include <cstdint>
#include <vector>

namespace quillmere {

// size × size × 4 bytes, row-major, every alpha 255.
std::vector<std::uint8_t> drawAppIcon(int size);

}  // namespace quillmere
