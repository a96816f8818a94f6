// The JSON reader: a cursor over the text that validates as it goes and
// decodes only the values a field wants.
//
// Error texts name the offending byte and the place it was found, in the
// words of the well-known scanner contexts ("after object key", "in string
// escape code", ...). The end of the text where more was needed is always
// "unexpected end of JSON input", whatever the place.
#include "backend/json_reader.h"

#include <array>
#include <cstring>

#include "ascii.h"
#include "backend/utf8.h"

namespace zavi::backend {
namespace {

constexpr std::string_view kBeginValue = "looking for beginning of value";
constexpr std::string_view kBeginKey = "looking for beginning of object key string";
constexpr std::string_view kAfterKey = "after object key";
constexpr std::string_view kAfterPair = "after object key:value pair";
constexpr std::string_view kAfterElement = "after array element";
constexpr std::string_view kAfterTop = "after top-level value";
constexpr std::string_view kInString = "in string literal";
constexpr std::string_view kInEscape = "in string escape code";
constexpr std::string_view kInHexEscape = "in \\u hexadecimal character escape";
constexpr std::string_view kInNumber = "in numeric literal";
constexpr std::string_view kAfterDot = "after decimal point in numeric literal";
constexpr std::string_view kInExponent = "in exponent of numeric literal";

constexpr std::string_view kTrue = "true";
constexpr std::string_view kFalse = "false";
constexpr std::string_view kNull = "null";

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

constexpr char kHexDigits[] = "0123456789abcdef";

// The offending byte as the error text shows it: in single quotes, a quote
// itself as \', a line feed as \n, other control characters as \xHH, and a
// byte of 0x80 or above as the Latin-1 character it would be.
std::string quoteByte(unsigned char c) {
  std::string out = "'";
  if (c == '\'') {
    out += "\\'";
  } else if (c == '\n') {
    out += "\\n";
  } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
    out += "\\x";
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0xF];
  } else if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  out += '\'';
  return out;
}

bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The first byte in [p, end) that `keep` rejects. Hot loops run on local
// pointers: a byte read through a member pointer might alias the member, which
// would force a store and reload of the position for every byte.
template <typename Predicate>
const unsigned char* skipWhile(const unsigned char* p, const unsigned char* end, Predicate keep) {
  while (p != end && keep(*p)) ++p;
  return p;
}

void appendCodePoint(std::string& out, std::uint32_t cp) {
  char buffer[4];
  std::size_t n = 0;
  if (cp < 0x80) {
    buffer[n++] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    buffer[n++] = static_cast<char>(0xC0 | (cp >> 6));
    buffer[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    buffer[n++] = static_cast<char>(0xE0 | (cp >> 12));
    buffer[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buffer[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    buffer[n++] = static_cast<char>(0xF0 | (cp >> 18));
    buffer[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buffer[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buffer[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
  out.append(buffer, n);
}

// Bytes that may stand in a string as they are and need no closer look when
// the string is only checked: everything from 0x20 up except '"' and '\'.
constexpr std::array<bool, 256> makeStringPlain(bool highIsPlain) {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  for (int c = 0x80; c < 0x100; ++c) table[c] = highIsPlain;
  return table;
}
constexpr std::array<bool, 256> kPlainWhenChecking = makeStringPlain(true);
constexpr std::array<bool, 256> kPlainWhenDecoding = makeStringPlain(false);

// The JSON kind a value starting with `c` has, for mismatch messages.
std::string_view kindOfValueAt(unsigned char c) {
  switch (c) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

// Keys are a few bytes long: a plain loop beats a call to memcmp.
bool equalsExact(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Key equality without regard to letter case. `name` is lower case ASCII;
// the key may spell an "s" as U+017F and a "k" as U+212A, the two non-ASCII
// letters that fold onto ASCII ones.
bool equalsFolded(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char n : name) {
    if (i >= key.size()) return false;
    auto k = static_cast<unsigned char>(key[i]);
    if (k < 0x80) {
      if (k >= 'A' && k <= 'Z') k = static_cast<unsigned char>(k + ('a' - 'A'));
      if (k != static_cast<unsigned char>(n)) return false;
      ++i;
    } else if (n == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (n == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

class Cursor {
 public:
  explicit Cursor(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  bool atEnd() const { return p_ == end_; }
  unsigned char peek() const { return *p_; }
  void advance() { ++p_; }
  const Error& error() const { return error_; }

  void skipBlanks() {
    p_ = skipWhile(p_, end_, isBlank);
  }

  // Records the syntax error at the current position and returns false.
  bool fail(std::string_view context) {
    if (p_ == end_) {
      error_ = Error(std::string(kUnexpectedEndOfJson));
    } else {
      error_ = Error("invalid character " + quoteByte(*p_) + " " + std::string(context));
    }
    return false;
  }

  // Expects `c` at the current position (in the given context) and steps
  // over it.
  bool expect(unsigned char c, std::string_view context) {
    if (p_ == end_ || *p_ != c) return fail(context);
    ++p_;
    return true;
  }

  // The literal `word` ("true", "false", "null") starting here.
  bool scanLiteral(std::string_view word) {
    ++p_;  // the first letter picked the word
    for (std::size_t i = 1; i < word.size(); ++i, ++p_) {
      if (p_ == end_ || *p_ != static_cast<unsigned char>(word[i])) {
        return fail("in literal " + std::string(word) + " (expecting '" + word[i] + "')");
      }
    }
    return true;
  }

  // A number starting here: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  // Whatever follows it is for the enclosing value to judge.
  bool scanNumber() {
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return fail(kInNumber);
    }
    if (*p_ == '0') {
      ++p_;
    } else {
      p_ = skipWhile(p_, end_, isDigit);
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return fail(kAfterDot);
      p_ = skipWhile(p_, end_, isDigit);
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return fail(kInExponent);
      p_ = skipWhile(p_, end_, isDigit);
    }
    return true;
  }

  // A string starting at its opening quote. With `out`, its decoded text is
  // appended there.
  bool scanString(std::string* out) {
    ++p_;
    return scanStringRest(out, p_);
  }

  // A string starting at its opening quote, decoded into `view`: a view of
  // the text itself when the string holds nothing to decode (the usual key),
  // else a view of `scratch`, which then holds the decoded string.
  bool scanStringView(std::string_view& view, std::string& scratch) {
    const unsigned char* start = ++p_;
    p_ = skipWhile(p_, end_, [](unsigned char c) { return kPlainWhenDecoding[c]; });
    if (p_ != end_ && *p_ == '"') {
      view = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    scratch.clear();
    if (!scanStringRest(&scratch, start)) return false;
    view = scratch;
    return true;
  }

  // Any value starting here, checked and skipped. Containers are tracked on
  // an explicit stack.
  bool skipValue() {
    std::string open;  // '{' or '[' per open container, innermost last
    for (;;) {
      // A value begins here (blanks already skipped).
      if (p_ == end_) return fail(kBeginValue);
      switch (*p_) {
        case '{':
          ++p_;
          skipBlanks();
          if (p_ != end_ && *p_ == '}') {
            ++p_;
            break;
          }
          open.push_back('{');
          if (!scanKeyAndColon()) return false;
          continue;
        case '[':
          ++p_;
          skipBlanks();
          if (p_ != end_ && *p_ == ']') {
            ++p_;
            break;
          }
          open.push_back('[');
          continue;
        case '"':
          if (!scanString(nullptr)) return false;
          break;
        case 't':
          if (!scanLiteral(kTrue)) return false;
          break;
        case 'f':
          if (!scanLiteral(kFalse)) return false;
          break;
        case 'n':
          if (!scanLiteral(kNull)) return false;
          break;
        default:
          if (*p_ != '-' && !isDigit(*p_)) return fail(kBeginValue);
          if (!scanNumber()) return false;
      }
      // A value ended: close the containers it completes, or move on to
      // the next value of the innermost one.
      for (;;) {
        if (open.empty()) return true;
        skipBlanks();
        const bool inObject = open.back() == '{';
        if (p_ == end_) return fail(inObject ? kAfterPair : kAfterElement);
        if (*p_ == ',') {
          ++p_;
          skipBlanks();
          if (inObject && !scanKeyAndColon()) return false;
          break;
        }
        if (*p_ == (inObject ? '}' : ']')) {
          ++p_;
          open.pop_back();
          continue;
        }
        return fail(inObject ? kAfterPair : kAfterElement);
      }
    }
  }

  // An object key, its colon and the blanks after it; the key is checked
  // only.
  bool scanKeyAndColon() {
    if (p_ == end_ || *p_ != '"') return fail(kBeginKey);
    if (!scanString(nullptr)) return false;
    return scanColon();
  }

  // The same, with the decoded key in `key` (see scanStringView).
  bool scanKeyAndColon(std::string_view& key, std::string& scratch) {
    if (p_ == end_ || *p_ != '"') return fail(kBeginKey);
    if (!scanStringView(key, scratch)) return false;
    return scanColon();
  }

  bool scanColon() {
    skipBlanks();
    if (!expect(':', kAfterKey)) return false;
    skipBlanks();
    return true;
  }

 private:
  // The rest of a string whose bytes from `run` on are not yet appended to
  // `out` (nor checked, when they lie beyond the cursor).
  bool scanStringRest(std::string* out, const unsigned char* run) {
    const auto& plain = out ? kPlainWhenDecoding : kPlainWhenChecking;
    auto flush = [&] {
      if (out) out->append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
    };
    for (;;) {
      p_ = skipWhile(p_, end_, [&plain](unsigned char c) { return plain[c]; });
      if (p_ == end_) return fail(kInString);
      const unsigned char c = *p_;
      if (c == '"') {
        flush();
        ++p_;
        return true;
      }
      if (c == '\\') {
        flush();
        ++p_;
        if (!scanEscape(out)) return false;
        run = p_;
        continue;
      }
      if (c < 0x20) return fail(kInString);
      // A byte of 0x80 or above while decoding.
      const std::size_t length = measureUtf8Sequence(p_, end_);
      if (length != 0) {
        p_ += length;
      } else {
        flush();
        out->append(kReplacement);
        run = ++p_;
      }
    }
  }

  // The escape after a backslash.
  bool scanEscape(std::string* out) {
    if (p_ == end_) return fail(kInEscape);
    char decoded;
    switch (*p_) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u': {
        ++p_;
        std::uint32_t unit = 0;
        for (int i = 0; i < 4; ++i, ++p_) {
          const int digit = p_ == end_ ? -1 : hexDigitValue(*p_);
          if (digit < 0) return fail(kInHexEscape);
          unit = unit << 4 | static_cast<std::uint32_t>(digit);
        }
        if (out) appendUtf16Unit(*out, unit);
        return true;
      }
      default:
        return fail(kInEscape);
    }
    ++p_;
    if (out) out->push_back(decoded);
    return true;
  }

  // Appends the character of the \u escape `unit`; a high surrogate takes
  // the low one from a directly following \u escape. A surrogate without its
  // partner becomes U+FFFD (the following escape is then read on its own).
  void appendUtf16Unit(std::string& out, std::uint32_t unit) {
    if (unit < 0xD800 || unit > 0xDFFF) {
      appendCodePoint(out, unit);
      return;
    }
    if (unit <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
      std::uint32_t low = 0;
      bool hex = true;
      for (int i = 2; i < 6 && hex; ++i) {
        const int digit = hexDigitValue(p_[i]);
        hex = digit >= 0;
        low = low << 4 | static_cast<std::uint32_t>(digit);
      }
      if (hex && low >= 0xDC00 && low <= 0xDFFF) {
        appendCodePoint(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        p_ += 6;
        return;
      }
    }
    out.append(kReplacement);
  }

  const unsigned char* p_;
  const unsigned char* end_;
  Error error_;
};

// Fills the fields of one record from the cursor.
class RecordReader {
 public:
  RecordReader(Cursor& cursor, std::string_view recordName, std::span<const JsonField> fields,
               JsonReadOutcome& outcome)
      : cursor_(cursor), recordName_(recordName), fields_(fields), outcome_(outcome) {}

  // The top-level value, at its first byte.
  bool readTop() {
    const unsigned char c = cursor_.peek();
    if (c == '{') return readObject();
    if (c == 'n') return cursor_.scanLiteral(kNull);
    noteMismatch(kindOfValueAt(c), {}, "object", 0);
    return cursor_.skipValue();
  }

 private:
  bool readObject() {
    cursor_.advance();
    cursor_.skipBlanks();
    if (!cursor_.atEnd() && cursor_.peek() == '}') {
      cursor_.advance();
      return true;
    }
    for (;;) {
      if (!cursor_.scanKeyAndColon(key_, keyScratch_)) return false;
      if (!readFieldValue(findField())) return false;
      cursor_.skipBlanks();
      if (cursor_.atEnd()) return cursor_.fail(kAfterPair);
      if (cursor_.peek() == '}') {
        cursor_.advance();
        return true;
      }
      if (!cursor_.expect(',', kAfterPair)) return false;
      cursor_.skipBlanks();
    }
  }

  int findField() const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (equalsExact(key_, fields_[i].key)) return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (equalsFolded(key_, fields_[i].key)) return static_cast<int>(i);
    }
    return -1;
  }

  bool readFieldValue(int index) {
    if (cursor_.atEnd()) return cursor_.fail(kBeginValue);
    if (index < 0) return cursor_.skipValue();
    const JsonField& field = fields_[static_cast<std::size_t>(index)];
    const std::uint32_t bit = std::uint32_t{1} << index;
    const unsigned char c = cursor_.peek();
    if (c == 'n') {
      if (!cursor_.scanLiteral(kNull)) return false;
      if (auto* list = std::get_if<JsonField::StringList*>(&field.target)) {
        (*list)->reset();
        outcome_.assigned |= bit;
      }
      return true;
    }
    if (auto* text = std::get_if<std::string*>(&field.target)) {
      if (c != '"') return skipMismatched(c, field.key, "string", -1);
      (*text)->clear();
      outcome_.assigned |= bit;
      return cursor_.scanString(*text);
    }
    if (auto* flag = std::get_if<bool*>(&field.target)) {
      if (c != 't' && c != 'f') return skipMismatched(c, field.key, "bool", -1);
      **flag = c == 't';
      outcome_.assigned |= bit;
      return cursor_.scanLiteral(c == 't' ? kTrue : kFalse);
    }
    auto* list = std::get<JsonField::StringList*>(field.target);
    if (c != '[') return skipMismatched(c, field.key, "array of strings", -1);
    outcome_.assigned |= bit;
    return readStringList(list->emplace(), field.key);
  }

  // An array of strings; a null element is kept as "", an element of
  // another kind is kept as "" and reported.
  bool readStringList(std::vector<std::string>& list, std::string_view key) {
    cursor_.advance();
    cursor_.skipBlanks();
    if (!cursor_.atEnd() && cursor_.peek() == ']') {
      cursor_.advance();
      return true;
    }
    for (int index = 0;; ++index) {
      if (cursor_.atEnd()) return cursor_.fail(kBeginValue);
      const unsigned char c = cursor_.peek();
      std::string& element = list.emplace_back();
      if (c == '"') {
        if (!cursor_.scanString(&element)) return false;
      } else if (c == 'n') {
        if (!cursor_.scanLiteral(kNull)) return false;
      } else if (!skipMismatched(c, key, "string", index)) {
        return false;
      }
      cursor_.skipBlanks();
      if (cursor_.atEnd()) return cursor_.fail(kAfterElement);
      if (cursor_.peek() == ']') {
        cursor_.advance();
        return true;
      }
      if (!cursor_.expect(',', kAfterElement)) return false;
      cursor_.skipBlanks();
    }
  }

  bool skipMismatched(unsigned char c, std::string_view key, std::string_view expected, int index) {
    noteMismatch(kindOfValueAt(c), key, expected, index);
    return cursor_.skipValue();
  }

  // Keeps the first mismatch: "json: cannot unmarshal <kind> into <record>
  // [field <key>[<index>]] of type <expected>".
  void noteMismatch(std::string_view kind, std::string_view key, std::string_view expected, int index) {
    if (outcome_.typeMismatch) return;
    std::string message = "json: cannot unmarshal ";
    message += kind;
    message += " into ";
    message += recordName_;
    if (!key.empty()) {
      message += " field ";
      message += key;
      if (index >= 0) {
        message += '[';
        message += std::to_string(index);
        message += ']';
      }
    }
    message += " of type ";
    message += expected;
    outcome_.typeMismatch = Error(std::move(message));
  }

  Cursor& cursor_;
  std::string_view recordName_;
  std::span<const JsonField> fields_;
  JsonReadOutcome& outcome_;
  std::string_view key_;    // the current key, decoded
  std::string keyScratch_;  // holds key_ when it had to be decoded
};

// Runs `readValue` on the one value of the text and checks that only blanks
// follow it.
template <typename ReadValue>
std::optional<Error> readWholeText(Cursor& cursor, ReadValue readValue) {
  cursor.skipBlanks();
  if (cursor.atEnd()) return Error(std::string(kUnexpectedEndOfJson));
  if (!readValue()) return cursor.error();
  cursor.skipBlanks();
  if (!cursor.atEnd()) {
    cursor.fail(kAfterTop);
    return cursor.error();
  }
  return std::nullopt;
}

}  // namespace

JsonReadOutcome readJsonRecord(std::string_view text, std::string_view recordName,
                               std::span<const JsonField> fields) {
  JsonReadOutcome outcome;
  Cursor cursor(text);
  RecordReader reader(cursor, recordName, fields, outcome);
  outcome.syntaxError = readWholeText(cursor, [&] { return reader.readTop(); });
  return outcome;
}

Expected<void> checkJsonSyntax(std::string_view text) {
  Cursor cursor(text);
  if (auto error = readWholeText(cursor, [&] { return cursor.skipValue(); })) {
    return Unexpected(std::move(*error));
  }
  return {};
}

}  // namespace zavi::backend
