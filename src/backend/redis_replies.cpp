// The meaning of Redis replies to the client.
#include "backend/redis_replies.h"

#include <algorithm>
#include <charconv>

#include "backend/quote.h"

namespace zavi::backend::detail {
namespace {

constexpr std::string_view kUnsupportedMessage = "redis: unsupported pubsub message: ";
constexpr std::size_t kQuotedLineChars = 100;

// A decimal integer with an optional sign that fits 64 bits.
bool isDecimalInteger(std::string_view text) {
  // std::from_chars takes a leading "-" but not a "+", so the plus is stripped here. The second
  // test keeps "+-5" from then being read as -5, and a lone "+" is left empty and refused below.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return false;
  }
  long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first character that is no digit, so "12x" yields 12 with ptr short of
  // the end and is refused. A value past 64 bits, such as 9223372036854775808, sets ec.
  return !text.empty() && ec == std::errc() && ptr == text.data() + text.size();
}

bool isNil(const std::string& line) { return line == "$-1" || line == "*-1"; }

}  // namespace

PushOutcome interpretPushReply(const std::string& line) {
  if (line.empty()) return {Unexpected(Error(std::string(kReplyIsEmpty))), false};
  if (isNil(line)) return {Unexpected(Error(std::string(kReplyNil))), true};
  if (line[0] == '-') return {Unexpected(Error(line.substr(1))), true};
  if (line[0] == ':' && isDecimalInteger(std::string_view(line).substr(1))) return {Expected<void>(), true};
  // The connection is given up because the line may only begin a longer reply: after "$5" the five
  // bytes would still follow, and the next command would read them as its answer.
  return {Unexpected(Error("redis: can't parse int reply: " + quoteText(line, kQuotedLineChars))), false};
}

// Also judges the answer to ping(), where "+PONG" passes just as "+OK" does.
Expected<void> interpretAuthReply(const std::string& line) {
  if (line.empty()) return Unexpected(Error(std::string(kReplyIsEmpty)));
  if (line[0] == '+') return Expected<void>();
  if (line[0] == '-') return Unexpected(Error(line.substr(1)));
  if (isNil(line)) return Unexpected(Error(std::string(kReplyNil)));
  return Unexpected(Error("redis: can't parse status reply: " + quoteText(line, kQuotedLineChars)));
}

// The third element is the number of subscriptions left, so ["unsubscribe", "a", 1] gives false.
bool endsEverySubscription(const Reply& reply) {
  return reply.type == Reply::Type::Array && reply.elements.size() == 3 && reply.elements[0].isText() &&
         reply.elements[0].text == "unsubscribe" && reply.elements[2].type == Reply::Type::Integer &&
         reply.elements[2].integer == 0;
}

// Takes the reply by value and moves its texts into the event, so a caller that also needs
// endsEverySubscription() must ask that before handing the reply over.
PubsubEvent classifyPubsubReply(Reply reply) {
  PubsubEvent event;
  auto unsupported = [&](std::string shown) {
    event.kind = PubsubEvent::Kind::Failure;
    event.error = Error(std::string(kUnsupportedMessage) + shown);
    return event;
  };
  switch (reply.type) {
    case Reply::Type::Status:
    case Reply::Type::Bulk:
      return event;  // a plain text counts as a pong
    case Reply::Type::Error:
      event.kind = PubsubEvent::Kind::Failure;
      event.error = Error(std::move(reply.text));
      return event;
    case Reply::Type::Nil:
      event.kind = PubsubEvent::Kind::Failure;
      event.error = Error(std::string(kReplyNil));
      return event;
    case Reply::Type::Integer:
      return unsupported(formatReplyLiteral(reply));
    case Reply::Type::Array:
      break;
  }
  auto& e = reply.elements;
  if (e.empty() || !e[0].isText()) return unsupported(formatReplyLiteral(reply));
  // A reference into the first element; the branches below move only from later elements, so it
  // stays valid to the end.
  const std::string& kind = e[0].text;
  // Whether the first n elements exist and are texts; further elements are ignored. It is asked
  // before anything is moved out, so the error literal still shows the whole reply.
  auto texts = [&](std::size_t n) {
    return e.size() >= n &&
           std::all_of(e.begin(), e.begin() + static_cast<long>(n), [](const Reply& r) { return r.isText(); });
  };
  if (kind == "message") {
    if (!texts(3)) return unsupported(formatReplyLiteral(reply));
    event.kind = PubsubEvent::Kind::Message;
    event.channel = std::move(e[1].text);
    event.payload = std::move(e[2].text);
    return event;
  }
  if (kind == "pmessage") {
    if (!texts(4)) return unsupported(formatReplyLiteral(reply));
    event.kind = PubsubEvent::Kind::Message;
    event.pattern = std::move(e[1].text);
    event.channel = std::move(e[2].text);
    event.payload = std::move(e[3].text);
    return event;
  }
  if (kind == "subscribe") {
    // Without a text channel the event keeps its initial kind, Skip.
    if (texts(2)) {
      event.kind = PubsubEvent::Kind::Confirmation;
      event.channel = std::move(e[1].text);
    }
    return event;
  }
  if (kind == "unsubscribe" || kind == "psubscribe" || kind == "punsubscribe" || kind == "pong") return event;
  return unsupported(quoteText(kind));
}

}  // namespace zavi::backend::detail
