/*
 * Renders a square icon pixel by pixel, with no image behind it. drawAppIcon averages 16 samples
 * per pixel and shade works out each one from its position, so nothing is shared between pixels
 * and the result depends on size alone. Coordinates grow rightwards and downwards, which is why
 * light from above has a negative y.
 */
#include "core/appIcon.h"

#include <algorithm>
#include <cmath>

namespace quillmere {

namespace {

struct Rgb {
  double r, g, b;
};

// Colour of one sample at (x, y) in -1..1 tile coordinates.
Rgb shade(double x, double y) {
  const Rgb tile{0.10, 0.12, 0.14};
  const double r = std::hypot(x, y);
  const double discRadius = 0.78;
  if (r > discRadius) return tile;
  // Height: a dome with three engraved rings, like a small relief stamp.
  const double t = r / discRadius;
  auto height = [&](double rr) {
    const double tt = rr / discRadius;
    // Just inside the edge, rr + eps passes discRadius; the max then keeps the square root from
    // getting a negative number. The cosine makes three full turns from centre to edge.
    return std::sqrt(std::max(0.0, 1.0 - tt * tt)) * 0.6 + 0.08 * std::cos(tt * 3.0 * 2.0 * M_PI);
  };
  const double eps = 0.01;
  const double h = height(r);
  const double dr = (height(r + eps) - h) / eps;
  // Normal from the radial slope; light from the upper left.
  const double nx = r > 1e-9 ? -dr * x / r : 0.0, ny = r > 1e-9 ? -dr * y / r : 0.0, nz = 1.0;
  const double len = std::sqrt(nx * nx + ny * ny + nz * nz);
  const double lx = -0.5, ly = -0.6, lz = 0.62;
  const double lit = std::clamp((nx * lx + ny * ly + nz * lz) / len, 0.0, 1.0);
  const Rgb brass{0.80, 0.62, 0.30};
  // Brightness runs from 0.25 in shadow to 1.10 in full light, so red peaks at 0.80 * 1.10 = 0.88.
  const double k = 0.25 + 0.85 * lit;
  const double rim = t > 0.93 ? 0.6 : 1.0;
  return {std::min(1.0, brass.r * k * rim), std::min(1.0, brass.g * k * rim), std::min(1.0, brass.b * k * rim)};
}

}  // namespace

std::vector<std::uint8_t> drawAppIcon(int size) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(size) * size * 4);
  constexpr int kSub = 4;  // supersampling per axis
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      Rgb sum{0, 0, 0};
      for (int sy = 0; sy < kSub; ++sy)
        for (int sx = 0; sx < kSub; ++sx) {
          // Samples sit at the centres of a 4 by 4 grid: for size 64 the first is at 0.125 / 64 *
          // 2 - 1, about -0.996.
          const double u = ((x + (sx + 0.5) / kSub) / size) * 2.0 - 1.0;
          const double v = ((y + (sy + 0.5) / kSub) / size) * 2.0 - 1.0;
          const Rgb c = shade(u, v);
          sum.r += c.r;
          sum.g += c.g;
          sum.b += c.b;
        }
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * size + x) * 4];
      const double n = kSub * kSub;
      p[0] = static_cast<std::uint8_t>(std::lround(sum.r / n * 255));
      p[1] = static_cast<std::uint8_t>(std::lround(sum.g / n * 255));
      p[2] = static_cast<std::uint8_t>(std::lround(sum.b / n * 255));
      p[3] = 255;
    }
  }
  return px;
}

}  // namespace quillmere
