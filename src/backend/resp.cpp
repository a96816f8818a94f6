// RESP request encoding and the incremental reply reader.
#include "backend/resp.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "backend/quote.h"

namespace zavi::backend {
namespace {

// Encodes argument lists as Redis requests and turns bytes that arrive in pieces of any size back
// into replies. Input goes in through feed() and comes out of next() as whole replies or of
// nextLine() as bare lines; an empty optional means that more bytes are needed. pos_ marks the
// start of the unread input, scanned_ how far past it the search for a line end has got, and
// stack_ holds the arrays still waiting for elements, so one reply can span many calls. The first
// malformed or oversized input is kept in error_, and later reads return it again.
constexpr std::size_t kQuotedLineChars = 100;
// Compacting the buffer moves the unread tail to the front; wait until the
// consumed prefix is worth the copy.
constexpr std::size_t kCompactThreshold = 4096;

void appendDecimal(std::string& out, std::size_t n) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// A decimal integer with an optional sign, the whole text; false otherwise.
bool parseInteger(std::string_view text, long long& value) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (text.empty() || text[0] == '-') return false;
  }
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// A length: digits only (no sign), the whole text.
bool parseLength(std::string_view text, std::size_t& value) {
  // std::from_chars would already refuse "+5" for an unsigned type; checking the first character
  // makes the digits-only rule explicit and covers empty text.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

void appendCommand(std::string& out, std::span<const std::string_view> args) {
  // An estimate that avoids regrowth: 16 bytes per argument cover "$", the length digits and two
  // line ends. {"ping"} reserves 36 bytes and encodes to the 14 of "*1\r\n$4\r\nping\r\n".
  std::size_t size = 16;
  for (auto a : args) size += a.size() + 16;
  out.reserve(out.size() + size);
  out.push_back('*');
  appendDecimal(out, args.size());
  out.append("\r\n");
  for (auto a : args) {
    out.push_back('$');
    appendDecimal(out, a.size());
    out.append("\r\n");
    out.append(a);
    out.append("\r\n");
  }
}

std::string encodeCommand(std::span<const std::string_view> args) {
  std::string out;
  appendCommand(out, args);
  return out;
}

std::string encodeCommand(std::initializer_list<std::string_view> args) {
  return encodeCommand(std::span<const std::string_view>(args.begin(), args.size()));
}

// Prints each array's opening when its first element is due and its closing when none is left, so
// an array of 1 and a nil gives "[]interface {}{1, interface {}(nil)}".
std::string formatReplyLiteral(const Reply& reply) {
  // Arrays are walked with an explicit stack, like the reader builds them.
  struct Item {
    const Reply* reply;
    std::size_t next;  // next element to print, for arrays
  };
  std::string out;
  std::vector<Item> stack{{&reply, 0}};
  while (!stack.empty()) {
    Item& item = stack.back();
    const Reply& r = *item.reply;
    if (r.type == Reply::Type::Array) {
      if (item.next == 0) out += "[]interface {}{";
      if (item.next == r.elements.size()) {
        out += "}";
        stack.pop_back();
        continue;
      }
      if (item.next > 0) out += ", ";
      // next is advanced before the push, because push_back may move the stack's storage and leave
      // item dangling.
      const Reply* child = &r.elements[item.next++];
      stack.push_back({child, 0});
      continue;
    }
    bool nested = stack.size() > 1;
    switch (r.type) {
      case Reply::Type::Status:
      case Reply::Type::Bulk: out += quoteText(r.text); break;
      case Reply::Type::Error: out += "error(" + quoteText(r.text) + ")"; break;
      case Reply::Type::Integer: out += std::to_string(r.integer); break;
      case Reply::Type::Nil: out += nested ? "interface {}(nil)" : "<nil>"; break;
      case Reply::Type::Array: break;
    }
    stack.pop_back();
  }
  return out;
}

ReplyReader::ReplyReader(ReplyReaderOptions options) : options_(options) {}

void ReplyReader::feed(std::string_view bytes) {
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  } else if (pos_ >= kCompactThreshold && pos_ * 2 >= buffer_.size()) {
    // The consumed prefix is at least as long as the tail being moved, which keeps the copying in
    // proportion to the input. With 6000 of 10000 bytes consumed, 4000 move. scanned_ counts from
    // pos_ and so stays valid.
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  buffer_.append(bytes);
}

// The view points into buffer_, so the next feed() may invalidate it.
std::string_view ReplyReader::buffered() const { return std::string_view(buffer_).substr(pos_); }

Unexpected ReplyReader::fail(std::string message) {
  error_ = Error(std::move(message));
  return Unexpected(*error_);
}

Expected<bool> ReplyReader::findLine(std::string_view& line, std::size_t& after) {
  std::string_view rest = std::string_view(buffer_).substr(pos_);
  const char* lf = static_cast<const char*>(
      std::memchr(rest.data() + scanned_, '\n', rest.size() - scanned_));
  if (lf == nullptr) {
    scanned_ = rest.size();
    // The extra byte allows for a "\r" whose "\n" has not arrived. With a limit of 10, 11 bytes
    // without a line end still wait and 12 fail.
    if (scanned_ > options_.maxLineLength + 1)
      return fail("redis: reply line longer than " + std::to_string(options_.maxLineLength) + " bytes");
    return false;
  }
  std::size_t end = static_cast<std::size_t>(lf - rest.data());
  scanned_ = end;  // a bulk header found but not yet usable is found again at once
  line = rest.substr(0, end);
  // A line ended by a bare "\n" is accepted too.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > options_.maxLineLength)
    return fail("redis: reply line longer than " + std::to_string(options_.maxLineLength) + " bytes");
  after = pos_ + end + 1;
  return true;
}

// An empty line is returned as empty text, where next() fails on it. stack_ is not consulted, so a
// line taken halfway through an array would be lost to that array.
Expected<std::optional<std::string>> ReplyReader::nextLine() {
  if (error_) return Unexpected(*error_);
  std::string_view line;
  std::size_t after = 0;
  auto found = findLine(line, after);
  if (!found) return Unexpected(found.error());
  if (!*found) return std::optional<std::string>();
  std::string text(line);
  pos_ = after;
  scanned_ = 0;
  return std::optional<std::string>(std::move(text));
}

Expected<std::optional<Reply>> ReplyReader::next() {
  if (error_) return Unexpected(*error_);
  for (;;) {
    std::string_view line;
    std::size_t after = 0;
    auto found = findLine(line, after);
    if (!found) return Unexpected(found.error());
    if (!*found) return std::optional<Reply>();
    if (line.empty()) return fail(std::string(kReplyIsEmpty));

    Reply value;
    std::string_view rest = line.substr(1);
    switch (line[0]) {
      case '+':
      case '-':
        value.type = line[0] == '+' ? Reply::Type::Status : Reply::Type::Error;
        value.text.assign(rest);
        pos_ = after;
        break;
      case ':':
        if (!parseInteger(rest, value.integer))
          return fail("redis: invalid integer reply: " + quoteText(line, kQuotedLineChars));
        value.type = Reply::Type::Integer;
        pos_ = after;
        break;
      case '$': {
        // Tested before parseLength(), which refuses any sign.
        if (rest == "-1") {
          value.type = Reply::Type::Nil;
          pos_ = after;
          break;
        }
        std::size_t length = 0;
        if (!parseLength(rest, length))
          return fail("redis: invalid bulk length: " + quoteText(line, kQuotedLineChars));
        if (length > options_.maxBulkLength)
          return fail("redis: bulk string of " + std::to_string(length) + " bytes exceeds the limit of " +
                      std::to_string(options_.maxBulkLength) + " bytes");
        if (replyBytes_ + length > options_.maxReplyBytes)
          return fail("redis: reply of more than " + std::to_string(options_.maxReplyBytes) + " bytes");
        // Nothing is consumed yet, so the header is parsed again once more bytes arrive. For
        // "$5\r\nhel", 3 bytes are there and 7 are needed. replyBytes_ grows only after this
        // point, so a header read twice is counted once.
        if (buffer_.size() - after < length + 2) return std::optional<Reply>();
        if (buffer_[after + length] != '\r' || buffer_[after + length + 1] != '\n')
          return fail("redis: bulk string not terminated by CRLF");
        replyBytes_ += length;
        value.type = Reply::Type::Bulk;
        value.text.assign(buffer_, after, length);
        pos_ = after + length + 2;
        break;
      }
      case '*': {
        if (rest == "-1") {
          value.type = Reply::Type::Nil;
          pos_ = after;
          break;
        }
        std::size_t count = 0;
        if (!parseLength(rest, count))
          return fail("redis: invalid array length: " + quoteText(line, kQuotedLineChars));
        // Written as a subtraction so that a huge count cannot overflow a sum; std::min keeps the
        // difference from wrapping below zero. With a limit of 100 and 90 elements announced, a
        // count of 20 fails.
        if (count > options_.maxElements - std::min(replyElements_, options_.maxElements))
          return fail("redis: reply of more than " + std::to_string(options_.maxElements) + " elements");
        value.type = Reply::Type::Array;
        value.integer = static_cast<long long>(count);
        pos_ = after;
        // An empty array is already complete and goes on to the hand-over below like a plain
        // value.
        if (count > 0) {
          if (stack_.size() >= options_.maxDepth)
            return fail("redis: reply nested deeper than " + std::to_string(options_.maxDepth) + " arrays");
          replyElements_ += count;
          // Reserve by what arrived, not by what the header claims.
          value.elements.reserve(std::min<std::size_t>(count, 64));
          stack_.push_back(Frame{std::move(value), count});
          // The continue skips the reset after the switch, so it is done here; scanned_ must
          // restart whenever pos_ moves.
          scanned_ = 0;
          continue;
        }
        break;
      }
      default:
        return fail("redis: invalid reply: " + quoteText(line));
    }
    scanned_ = 0;

    // Hand the finished value to the array it belongs to, closing every
    // array it completes; a value with no array left around it is the reply.
    bool done = true;
    // For "*2\r\n:1\r\n*1\r\n:2\r\n", the 1 leaves the outer array one short. The 2 completes the
    // inner array, which becomes value and in turn completes the outer one; the stack is then
    // empty and the outer array is returned.
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      top.array.elements.push_back(std::move(value));
      if (--top.remaining > 0) {
        done = false;
        break;
      }
      // Must come before pop_back(), which destroys the frame that top refers to.
      value = std::move(top.array);
      stack_.pop_back();
    }
    if (done) {
      // The element and byte limits apply to one outermost reply, nested arrays included, so both
      // totals restart here.
      replyElements_ = 0;
      replyBytes_ = 0;
      return std::optional<Reply>(std::move(value));
    }
  }
}

}  // namespace zavi::backend
