/*
 * Carries a call from the page to its command and makes sure it is answered. invoke wraps the
 * reply so that it settles once, then hands a worker the job of reading the request and
 * dispatching it. dispatch repeats the checks of refusal on the request as read, then runs the
 * command with its scope. Commands are looked up without a lock, so they have to be registered
 * before calls arrive.
 */
#include "core/bridge.h"

#include <atomic>
#include <utility>

#include "core/report.h"

namespace quillmere {

namespace {

using nlohmann::json;

// Takes a list of whole numbers 0..255 straight into bytes; anything else stops the parse.
class ByteListReader {
 public:
  explicit ByteListReader(std::vector<std::uint8_t>& out) : out_(out) {}

  // Only the outermost array is accepted: a nested one finds depth_ at 1 and stops the parse.
  bool start_array(std::size_t) { return depth_++ == 0; }
  bool end_array() { return --depth_ == 0; }
  bool number_unsigned(json::number_unsigned_t v) { return push(v <= 255, static_cast<double>(v)); }
  bool number_integer(json::number_integer_t v) { return push(v >= 0 && v <= 255, static_cast<double>(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) {
    // The range is tested first because converting a double too large for an int is undefined. 3.0
    // passes as 3, while 3.5 is refused.
    return push(v >= 0 && v <= 255 && v == static_cast<double>(static_cast<int>(v)), v);
  }
  bool null() { return false; }
  bool boolean(bool) { return false; }
  bool string(json::string_t&) { return false; }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return false; }
  bool key(json::string_t&) { return false; }
  bool end_object() { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool push(bool inRange, double v) {
    // The depth test turns away a bare number that stands outside a list.
    if (depth_ != 1 || !inRange) return false;
    out_.push_back(static_cast<std::uint8_t>(v));
    return true;
  }

  std::vector<std::uint8_t>& out_;
  int depth_ = 0;
};

// Settles one call: the first answer goes through, later ones are dropped, and a call whose last
// copy of the reply goes unanswered is rejected.
class ReplyOnce {
 public:
  explicit ReplyOnce(BridgeReply deliver) : deliver_(std::move(deliver)) {}
  ~ReplyOnce() {
    if (!sent_) runGuarded("bridge reply", [&] { send(BridgeResult::failure(std::string(kNoAnswerError))); });
  }
  void send(BridgeResult result) {
    // The exchange lets one of several threads through. The flag is set before delivery, so a
    // delivery that fails is not tried again.
    if (sent_.exchange(true)) return;
    runGuarded("bridge reply", [&] { deliver_(std::move(result)); });
  }

 private:
  BridgeReply deliver_;
  std::atomic<bool> sent_{false};
};

}  // namespace

InvokeBody readJsonBody(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos && text[start] == '[') {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2 + 1);  // each number takes a digit and a separator at least
    ByteListReader reader(bytes);
    // "[1, 2, 3]" becomes three bytes. "[1, 256]" stops the reader, the partial bytes are dropped,
    // and the whole text is parsed again below as ordinary JSON, which throws if it is malformed.
    if (json::sax_parse(text, &reader)) return InvokeBody::fromBytes(std::move(bytes));
  }
  return InvokeBody::fromJson(json::parse(text));
}

bool constantTimeEquals(std::string_view expected, std::string_view given) {
  // A length mismatch is recorded up front, since missing characters count as 0 and extra ones are
  // never looked at. The volatile discourages the compiler from leaving the loop early.
  volatile unsigned char diff = expected.size() == given.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(expected[i]) ^ g));
  }
  return diff == 0;
}

Bridge::Bridge(std::string invokeKey, std::shared_ptr<const PermissionTables> tables, TaskRunner runTask)
    : invokeKey_(std::move(invokeKey)), tables_(std::move(tables)), runTask_(std::move(runTask)) {}

void Bridge::registerCommand(std::string key, BridgeCommand handler) { commands_[std::move(key)] = std::move(handler); }

void Bridge::invoke(RequestReader read, BridgeReply reply) const {
  auto once = std::make_shared<ReplyOnce>(std::move(reply));
  BridgeReply answer = [once](BridgeResult result) { once->send(std::move(result)); };
  // The task holds a plain pointer to this bridge, so the bridge has to outlive every task it has
  // queued.
  const bool taken = runTask_([this, read = std::move(read), answer] {
    try {
      dispatch(read(), answer);
    } catch (const std::exception& e) {
      answer(BridgeResult::failure(std::string("the call failed: ") + e.what()));
    }
  });
  // The local answer still holds the reply here, so a refused task that is destroyed does not
  // trigger the "without an answer" error first.
  if (!taken) answer(BridgeResult::failure(std::string(kNoWorkerError)));
}

std::optional<std::string> Bridge::refusal(std::string_view invokeKey, std::string_view command,
                                           const CallSite& site) const {
  // Two empty strings compare equal, so without the first test a bridge with no key would accept a
  // call with no key.
  if (invokeKey_.empty() || !constantTimeEquals(invokeKey_, invokeKey)) return std::string(kInvalidInvokeKeyError);
  AccessDecision access = checkAccess(*tables_, command, site);
  if (!access.allowed) return access.error;
  if (commands_.find(command) == commands_.end()) return commandNotFoundError(command);
  return std::nullopt;
}

void Bridge::dispatch(const InvokeRequest& request, const BridgeReply& reply) const {
  if (auto refused = refusal(request.invokeKey, request.command, request.site))
    return reply(BridgeResult::failure(std::move(*refused)));
  // Asked a second time because refusal keeps only the error text, and the command needs the
  // scope.
  AccessDecision access = checkAccess(*tables_, request.command, request.site);
  auto it = commands_.find(request.command);
  // The scope lives in the tables; the context keeps the tables alive for as long as the call runs.
  BridgeCallContext context{std::shared_ptr<const UrlScope>(tables_, access.globalScope), runTask_};
  it->second(request, context, reply);
}

}  // namespace quillmere
