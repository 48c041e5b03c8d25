/*
 * Reads and writes JSON text for the schema records. `Reader` is a cursor over a borrowed text
 * that parses one value at a time; it tracks nesting depth and whether a container has seen its
 * first member, so callers drive it with `begin_object`/`next_key` or `begin_array`/`next_element`
 * and then read or `skip` each value. Record helpers build on it: `read_struct` accepts a `Shape`
 * as an object or a positional array, `read_enum` accepts a variant as a bare string or a one-key
 * object, and `read_internally_tagged` finds a tag member before handing the fields to a visitor.
 * Errors carry 1-based line and column positions. `Writer` appends compact or indented text and
 * tracks a stack of open containers to place commas and newlines.
 */
#include "schema/json.h"

#include <fmt/format.h>

#include <iterator>

#include "schema/wire.h"

namespace mirvel::schema::json {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point as 1 to 4 UTF-8 bytes. For example, 0xE9 becomes 0xC3 0xA9: the high bits
// go into the lead byte, and each lower group of six bits goes into a 0x80 continuation byte.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Returns `names.size()` when there is no match, which callers test as "unknown".
size_t find_name(std::span<const std::string_view> names, std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return names.size();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reader

Error Reader::error_at(size_t offset, std::string_view message) const {
  size_t end = offset < text_.size() ? offset : text_.size();
  size_t line = 1, column = 0;
  for (size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Error(fmt::format("{} at line {} column {}", message, line, column),
               ErrorKind::InvalidData);
}

void Reader::skip_ws() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Classifies the next value by its first non-whitespace character only. Later parsing confirms the
// rest, so `t` reported as Bool can still fail as "expected ident".
Result<Type> Reader::peek() {
  skip_ws();
  if (at_end()) return fail(error("EOF while parsing a value"));
  switch (text_[pos_]) {
    case 'n':
      return Type::Null;
    case 't':
    case 'f':
      return Type::Bool;
    case '"':
      return Type::String;
    case '[':
      return Type::Array;
    case '{':
      return Type::Object;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return Type::Number;
      return fail(error_at(pos_ + 1, "expected value"));
  }
}

Result<void> Reader::literal(std::string_view word) {
  for (char c : word) {
    if (at_end()) return fail(error("EOF while parsing a value"));
    if (text_[pos_] != c) return fail(error_at(pos_ + 1, "expected ident"));
    ++pos_;
  }
  return {};
}

// Called with `pos_` on the opening quote. Runs of plain characters are appended whole, and the
// loop stops only at a quote, a backslash or a control character.
Result<void> Reader::parse_string(std::string& out) {
  out.clear();
  ++pos_;  // the opening quotation mark
  for (;;) {
    size_t run = pos_;
    while (pos_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    out.append(text_.substr(run, pos_ - run));
    if (at_end()) return fail(error("EOF while parsing a string"));
    char c = text_[pos_++];
    if (c == '"') break;
    if (c != '\\')
      return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (at_end()) return fail(error("EOF while parsing a string"));
    char e = text_[pos_++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        // Reads exactly four hex digits and advances past each one, so an invalid digit is
        // reported after consuming it.
        auto hex4 = [&]() -> Result<uint32_t> {
          uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            if (at_end()) return fail(error("EOF while parsing a string"));
            int d = hex_value(text_[pos_++]);
            if (d < 0) return fail(error("invalid escape"));
            v = v << 4 | static_cast<uint32_t>(d);
          }
          return v;
        };
        auto cp = hex4();
        if (!cp) return unexpected(std::move(cp.error()));
        uint32_t code = *cp;
        if (code >= 0xdc00 && code <= 0xdfff)
          return fail(error("lone trailing surrogate in hex escape"));
        if (code >= 0xd800 && code <= 0xdbff) {
          std::string_view next = text_.substr(pos_, 2);
          if (next != "\\u") {
            if (next.empty() || next == "\\")
              return fail(error_at(text_.size(), "EOF while parsing a string"));
            return fail(error("lone leading surrogate in hex escape"));
          }
          pos_ += 2;
          auto low = hex4();
          if (!low) return unexpected(std::move(low.error()));
          if (*low < 0xdc00 || *low > 0xdfff)
            return fail(error("lone leading surrogate in hex escape"));
          code = 0x10000 + ((code - 0xd800) << 10) + (*low - 0xdc00);
        }
        append_utf8(out, code);
        break;
      }
      default:
        return fail(error("invalid escape"));
    }
  }
  // Escapes can only yield valid scalar values here, so this check mainly catches invalid UTF-8
  // bytes copied raw from the text.
  if (!wire::valid_utf8(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size())))
    return fail(error("invalid unicode code point"));
  return {};
}

// Called with `pos_` on '-' or a digit, as `peek` decided. It follows the JSON number grammar: a
// lone leading zero, an optional fraction and an optional exponent, each needing at least one
// digit. "01" and "1." fail. Any fraction or exponent marks the number as not an integer.
Result<Reader::NumberText> Reader::parse_number() {
  NumberText n;
  size_t start = pos_;
  if (text_[pos_] == '-') {
    n.negative = true;
    ++pos_;
  }
  if (at_end()) return fail(error("EOF while parsing a value"));
  if (text_[pos_] == '0') {
    ++pos_;
    if (!at_end() && is_digit(text_[pos_])) return fail(error_at(pos_ + 1, "invalid number"));
  } else if (is_digit(text_[pos_])) {
    while (!at_end() && is_digit(text_[pos_]))
      ++pos_;
  } else {
    return fail(error_at(pos_ + 1, "invalid number"));
  }
  if (!at_end() && text_[pos_] == '.') {
    n.integer = false;
    ++pos_;
    if (at_end()) return fail(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return fail(error_at(pos_ + 1, "invalid number"));
    while (!at_end() && is_digit(text_[pos_]))
      ++pos_;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    n.integer = false;
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (at_end()) return fail(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return fail(error_at(pos_ + 1, "invalid number"));
    while (!at_end() && is_digit(text_[pos_]))
      ++pos_;
  }
  n.text = text_.substr(start, pos_ - start);
  return n;
}

std::string Reader::describe_number(const NumberText& n) const {
  return fmt::format("{} `{}`", n.integer ? "integer" : "floating point", n.text);
}

// Consumes the offending scalar so its text can be quoted in the message, for example "invalid
// type: string \"x\", expected u16". Arrays and objects are not read over; their message points at
// the opening bracket.
Error Reader::invalid_type(std::string_view expected) {
  auto t = peek();
  if (!t) return std::move(t.error());
  std::string found;
  switch (*t) {
    case Type::Null: {
      if (auto r = literal("null"); !r) return std::move(r.error());
      found = "null";
      break;
    }
    case Type::Bool: {
      bool v = text_[pos_] == 't';
      if (auto r = literal(v ? "true" : "false"); !r) return std::move(r.error());
      found = v ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Type::Number: {
      auto n = parse_number();
      if (!n) return std::move(n.error());
      found = describe_number(*n);
      break;
    }
    case Type::String: {
      std::string s;
      if (auto r = parse_string(s); !r) return std::move(r.error());
      found = "string ";
      wire::debug_text(found, s);
      break;
    }
    case Type::Array:
      return error_at(pos_ + 1, fmt::format("invalid type: sequence, expected {}", expected));
    case Type::Object:
      return error_at(pos_ + 1, fmt::format("invalid type: map, expected {}", expected));
  }
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

Result<void> Reader::read_null(std::string_view expected) {
  auto t = peek();
  if (!t) return unexpected(std::move(t.error()));
  if (*t != Type::Null) return fail(invalid_type(expected));
  return literal("null");
}

Result<bool> Reader::read_bool(std::string_view expected) {
  auto t = peek();
  if (!t) return unexpected(std::move(t.error()));
  if (*t != Type::Bool) return fail(invalid_type(expected));
  bool v = text_[pos_] == 't';
  if (auto r = literal(v ? "true" : "false"); !r) return unexpected(std::move(r.error()));
  return v;
}

Result<std::string> Reader::read_string(std::string_view expected) {
  auto t = peek();
  if (!t) return unexpected(std::move(t.error()));
  if (*t != Type::String) return fail(invalid_type(expected));
  std::string s;
  if (auto r = parse_string(s); !r) return unexpected(std::move(r.error()));
  return s;
}

// Accepts only integer syntax that is not negative, then accumulates the digits in decimal. For
// example, "256" with max 255 fails as "invalid value: integer `256`, expected u8". "1.0" fails as
// an invalid type, and "-1" fails as an invalid value.
Result<uint64_t> Reader::read_uint(uint64_t max, std::string_view expected) {
  auto t = peek();
  if (!t) return unexpected(std::move(t.error()));
  if (*t != Type::Number) return fail(invalid_type(expected));
  auto n = parse_number();
  if (!n) return unexpected(std::move(n.error()));
  if (!n->integer)
    return fail(error(fmt::format("invalid type: {}, expected {}", describe_number(*n), expected)));
  auto out_of_range = [&] {
    return fail(
        error(fmt::format("invalid value: {}, expected {}", describe_number(*n), expected)));
  };
  if (n->negative) return out_of_range();
  uint64_t v = 0;
  for (char c : n->text) {
    auto d = static_cast<uint64_t>(c - '0');
    // Stops before `v * 10 + d` could exceed UINT64_MAX, so a very long digit run is out of range
    // rather than wrapping.
    if (v > (UINT64_MAX - d) / 10) return out_of_range();
    v = v * 10 + d;
  }
  if (v > max) return out_of_range();
  return v;
}

// Moves past the opening bracket and opens a new nesting level whose first member needs no comma.
// Nesting past `kMaxDepth` is refused, and this also bounds the recursion in `skip`.
Result<void> Reader::enter() {
  if (depth_ >= kMaxDepth) return fail(error_at(pos_ + 1, "recursion limit exceeded"));
  ++pos_;
  ++depth_;
  first_[depth_] = true;
  return {};
}

Result<void> Reader::begin_object() {
  auto t = peek();
  if (!t) return unexpected(std::move(t.error()));
  if (*t != Type::Object) return fail(invalid_type("map"));
  return enter();
}

Result<void> Reader::begin_array() {
  auto t = peek();
  if (!t) return unexpected(std::move(t.error()));
  if (*t != Type::Array) return fail(invalid_type("a sequence"));
  return enter();
}

// Returns an empty optional when the object closes, and drops one level then. Otherwise it returns
// the key with `pos_` just after the colon; the caller must read or skip the value before calling
// again. A comma is demanded only between members, so "{,}" and "{\"a\":1,}" both fail.
Result<std::optional<std::string>> Reader::next_key() {
  if (depth_ == 0) return fail(error("not inside an object"));
  skip_ws();
  if (at_end()) return fail(error("EOF while parsing an object"));
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    return std::optional<std::string>();
  }
  if (first_[depth_]) {
    first_[depth_] = false;
  } else {
    if (c != ',') return fail(error_at(pos_ + 1, "expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (at_end()) return fail(error("EOF while parsing an object"));
    c = text_[pos_];
    if (c == '}') return fail(error_at(pos_ + 1, "trailing comma"));
  }
  if (c != '"') return fail(error_at(pos_ + 1, "key must be a string"));
  std::string key;
  if (auto r = parse_string(key); !r) return unexpected(std::move(r.error()));
  // Remembers where the key ended so duplicate-field and unknown-variant errors point at the key
  // rather than at its value.
  key_end_ = pos_;
  skip_ws();
  if (at_end()) return fail(error("EOF while parsing an object"));
  if (text_[pos_] != ':') return fail(error_at(pos_ + 1, "expected `:`"));
  ++pos_;
  return std::optional<std::string>(std::move(key));
}

// Returns true with `pos_` at the next element, without reading it. Returns false once ']' is
// consumed.
Result<bool> Reader::next_element() {
  if (depth_ == 0) return fail(error("not inside an array"));
  skip_ws();
  if (at_end()) return fail(error("EOF while parsing a list"));
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (first_[depth_]) {
    first_[depth_] = false;
    return true;
  }
  if (c != ',') return fail(error_at(pos_ + 1, "expected `,` or `]`"));
  ++pos_;
  skip_ws();
  if (at_end()) return fail(error("EOF while parsing a list"));
  if (text_[pos_] == ']') return fail(error_at(pos_ + 1, "trailing comma"));
  return true;
}

// Used after reading a fixed number of elements: only ']' is accepted. "[1,2,]" fails as a
// trailing comma, and "[1,2,3]" with two expected fails as trailing characters.
Result<void> Reader::end_array() {
  if (depth_ == 0) return fail(error("not inside an array"));
  skip_ws();
  if (at_end()) return fail(error("EOF while parsing a list"));
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    return {};
  }
  if (c == ',' && !first_[depth_]) {
    ++pos_;
    skip_ws();
    if (!at_end() && text_[pos_] == ']') return fail(error_at(pos_ + 1, "trailing comma"));
  }
  return fail(error_at(pos_ + 1, "trailing characters"));
}

// Reads over one value of any kind, recursing through nested containers and checking their syntax
// without keeping anything.
Result<void> Reader::skip() {
  auto t = peek();
  if (!t) return unexpected(std::move(t.error()));
  switch (*t) {
    case Type::Null:
      return literal("null");
    case Type::Bool:
      return literal(text_[pos_] == 't' ? "true" : "false");
    case Type::Number: {
      auto n = parse_number();
      if (!n) return unexpected(std::move(n.error()));
      return {};
    }
    case Type::String: {
      std::string scratch;
      return parse_string(scratch);
    }
    case Type::Array: {
      if (auto r = enter(); !r) return r;
      for (;;) {
        auto more = next_element();
        if (!more) return unexpected(std::move(more.error()));
        if (!*more) return {};
        if (auto r = skip(); !r) return r;
      }
    }
    case Type::Object: {
      if (auto r = enter(); !r) return r;
      for (;;) {
        auto key = next_key();
        if (!key) return unexpected(std::move(key.error()));
        if (!*key) return {};
        if (auto r = skip(); !r) return r;
      }
    }
  }
  return {};
}

// Call this after the top-level value; only whitespace may remain.
Result<void> Reader::finish() {
  skip_ws();
  if (!at_end()) return fail(error_at(pos_ + 1, "trailing characters"));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Records

std::string with_elements(std::string_view expecting, size_t n) {
  // For example, ("struct Summary", 7) gives "struct Summary with 7 elements", and n = 1 gives the
  // singular form.
  return fmt::format("{} with {} element{}", expecting, n, n == 1 ? "" : "s");
}

// Matches a key to a field index and marks the field as seen in bit i of `seen_`. A repeated key
// fails. An unknown key yields an empty optional, which callers skip.
Result<std::optional<size_t>> FieldTracker::take(const Reader& r, std::string_view key) {
  for (size_t i = 0; i < shape_.fields.size(); ++i) {
    if (shape_.fields[i].name != key) continue;
    if (seen(i)) return fail(r.error_at(r.key_end(), fmt::format("duplicate field `{}`", key)));
    seen_ |= uint64_t{1} << i;
    return std::optional<size_t>(i);
  }
  return std::optional<size_t>();
}

// Only fields marked Required must appear. The other fields keep whatever values the caller set
// beforehand.
Result<void> FieldTracker::finish(const Reader& r) const {
  for (size_t i = 0; i < shape_.fields.size(); ++i)
    if (shape_.fields[i].presence == Presence::Required && !seen(i))
      return fail(r.error(fmt::format("missing field `{}`", shape_.fields[i].name)));
  return {};
}

// Reads the fields positionally, with element i going to field i. The array may end early only if
// every remaining field is Defaulted. Extra elements are handled by `shape.excess`: they either
// fail at once through `end_array`, or they are read over and counted, so a 7-field shape given 9
// elements reports "invalid length 9".
Result<void> read_array_fields(Reader& r, const Shape& shape, FieldVisitor visit) {
  const size_t n = shape.fields.size();
  for (size_t i = 0; i < n; ++i) {
    auto more = r.next_element();
    if (!more) return unexpected(std::move(more.error()));
    if (!*more) {
      for (size_t j = i; j < n; ++j)
        if (shape.fields[j].presence != Presence::Defaulted)
          return fail(r.error(
              fmt::format("invalid length {}, expected {}", j, with_elements(shape.expecting, n))));
      return {};
    }
    if (auto v = visit(r, i); !v) return v;
  }
  if (shape.excess == Excess::TrailingCharacters) return r.end_array();
  size_t extra = 0;
  for (;;) {
    auto more = r.next_element();
    if (!more) return unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto s = r.skip(); !s) return s;
    ++extra;
  }
  if (extra)
    return fail(r.error(fmt::format("invalid length {}, expected {} element{} in sequence",
                                    n + extra, n, n == 1 ? "" : "s")));
  return {};
}

// Bit i of a 64-bit mask tracks field i, hence the limit. An object may give its members in any
// order and may hold unknown keys, which are skipped. An array is read positionally.
Result<void> read_struct(Reader& r, const Shape& shape, FieldVisitor visit) {
  if (shape.fields.size() > 64) return fail(Error("a record shape holds at most 64 fields"));
  auto t = r.peek();
  if (!t) return unexpected(std::move(t.error()));
  if (*t == Type::Object) {
    if (auto b = r.begin_object(); !b) return b;
    FieldTracker fields(shape);
    for (;;) {
      auto key = r.next_key();
      if (!key) return unexpected(std::move(key.error()));
      if (!*key) break;
      auto field = fields.take(r, **key);
      if (!field) return unexpected(std::move(field.error()));
      auto v = *field ? visit(r, **field) : r.skip();
      if (!v) return v;
    }
    return fields.finish(r);
  }
  if (*t == Type::Array) {
    if (auto b = r.begin_array(); !b) return b;
    return read_array_fields(r, shape, visit);
  }
  return fail(r.invalid_type(shape.expecting));
}

// Requires exactly `out.size()` numbers from 0 to 255. For example, a 32-byte digest given 31
// numbers fails as "invalid length 31", and given 33 it fails at `end_array`.
Result<void> read_byte_array(Reader& r, std::span<uint8_t> out) {
  std::string expecting = fmt::format("an array of length {}", out.size());
  auto t = r.peek();
  if (!t) return unexpected(std::move(t.error()));
  if (*t != Type::Array) return fail(r.invalid_type(expecting));
  if (auto b = r.begin_array(); !b) return b;
  for (size_t i = 0; i < out.size(); ++i) {
    auto more = r.next_element();
    if (!more) return unexpected(std::move(more.error()));
    if (!*more) return fail(r.error(fmt::format("invalid length {}, expected {}", i, expecting)));
    auto v = r.read_uint(255, "u8");
    if (!v) return unexpected(std::move(v.error()));
    out[i] = static_cast<uint8_t>(*v);
  }
  return r.end_array();
}

// Reads an array of any length. `visit` must consume exactly one element per call, since the next
// `next_element` expects a comma or ']' right after it.
Result<void> read_array(Reader& r, std::string_view expecting,
                        FunctionRef<Result<void>(Reader&, size_t index)> visit) {
  auto t = r.peek();
  if (!t) return unexpected(std::move(t.error()));
  if (*t != Type::Array) return fail(r.invalid_type(expecting));
  if (auto b = r.begin_array(); !b) return b;
  for (size_t i = 0;; ++i) {
    auto more = r.next_element();
    if (!more) return unexpected(std::move(more.error()));
    if (!*more) return {};
    if (auto v = visit(r, i); !v) return v;
  }
}

// ---------------------------------------------------------------------------------------------
// Internally tagged records

Result<void> TaggedContent::read_fields(const Shape& shape, FieldVisitor visit) {
  if (consumed_) return fail(r_.error("the fields of a tagged record are read once"));
  consumed_ = true;
  if (shape.fields.size() > 64) return fail(Error("a record shape holds at most 64 fields"));
  if (array_) return read_array_fields(r_, shape, visit);
  if (shape.fields.empty()) return {};
  // The object was read over once already (its syntax is sound); this reads it again where it
  // stands, and messages point at the same places.
  Reader again(r_.text(), object_);
  if (auto b = again.begin_object(); !b) return b;
  FieldTracker fields(shape);
  for (;;) {
    auto key = again.next_key();
    if (!key) return unexpected(std::move(key.error()));
    if (!*key) break;
    auto field = **key == tag_ ? std::optional<size_t>() : fields.take(again, **key);
    if (!field) return unexpected(std::move(field.error()));
    auto v = *field ? visit(again, **field) : again.skip();
    if (!v) return v;
  }
  return fields.finish(r_);
}

// Array form expects the tag as element 0. Object form scans every member to find the tag wherever
// it stands, and a second tag fails as a duplicate. The visitor then receives the variant index
// and the content, from which it may read the fields.
Result<void> read_internally_tagged(Reader& r, std::string_view tag,
                                    std::span<const std::string_view> variants,
                                    std::string_view expecting, TaggedVisitor visit) {
  auto t = r.peek();
  if (!t) return unexpected(std::move(t.error()));
  auto read_tag = [&]() -> Result<size_t> {
    auto name = r.read_string("variant identifier");
    if (!name) return unexpected(std::move(name.error()));
    size_t i = find_name(variants, *name);
    if (i == variants.size())
      return fail(
          r.error(fmt::format("unknown variant `{}`, expected {}", *name, one_of(variants))));
    return i;
  };
  TaggedContent content(r, tag);
  std::optional<size_t> variant;
  if (*t == Type::Array) {
    if (auto b = r.begin_array(); !b) return b;
    content.array_ = true;
    auto more = r.next_element();
    if (!more) return unexpected(std::move(more.error()));
    if (!*more) return fail(r.error(fmt::format("missing field `{}`", tag)));
    auto i = read_tag();
    if (!i) return unexpected(std::move(i.error()));
    variant = *i;
  } else if (*t == Type::Object) {
    // The offset is saved before the opening brace so `read_fields` can reparse the object from
    // its start.
    content.object_ = r.offset();
    if (auto b = r.begin_object(); !b) return b;
    for (;;) {
      auto key = r.next_key();
      if (!key) return unexpected(std::move(key.error()));
      if (!*key) break;
      if (**key == tag) {
        if (variant) return fail(r.error_at(r.key_end(), fmt::format("duplicate field `{}`", tag)));
        auto i = read_tag();
        if (!i) return unexpected(std::move(i.error()));
        variant = *i;
        continue;
      }
      // Which fields the others are is known only once the tag is: read over them for now.
      if (auto s = r.skip(); !s) return s;
    }
    if (!variant) return fail(r.error(fmt::format("missing field `{}`", tag)));
  } else {
    return fail(r.invalid_type(expecting));
  }
  if (auto v = visit(*variant, content); !v) return v;
  // A variant that read nothing still owes the array its closing bracket.
  if (!content.consumed_)
    return content.read_fields(Shape{expecting, {}, Excess::InvalidLength},
                               [](Reader&, size_t) -> Result<void> { return {}; });
  return {};
}

// ---------------------------------------------------------------------------------------------
// Enumerations

std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return "there are no variants";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
      }
      return out;
    }
  }
}

// A bare string selects a variant with form Bare. An object's first key selects one with form
// Tagged, and the visitor reads that key's value. Any further members are still read over, so the
// count can be reported, for example "invalid length 2, expected map with a single key". An empty
// object, and any value other than a string or an object, fail as "expected value".
Result<void> read_enum(Reader& r, std::span<const std::string_view> variants,
                       VariantVisitor visit) {
  auto t = r.peek();
  if (!t) return unexpected(std::move(t.error()));
  auto unknown = [&](size_t at, const std::string& name) {
    return fail(
        r.error_at(at, fmt::format("unknown variant `{}`, expected {}", name, one_of(variants))));
  };
  if (*t == Type::String) {
    auto name = r.read_string("variant identifier");
    if (!name) return unexpected(std::move(name.error()));
    size_t i = find_name(variants, *name);
    if (i == variants.size()) return unknown(r.offset(), *name);
    return visit(r, i, VariantForm::Bare);
  }
  if (*t != Type::Object) return fail(r.error_at(r.offset() + 1, "expected value"));
  if (auto b = r.begin_object(); !b) return b;
  auto key = r.next_key();
  if (!key) return unexpected(std::move(key.error()));
  if (!*key) return fail(r.error("expected value"));
  size_t i = find_name(variants, **key);
  if (i == variants.size()) return unknown(r.key_end(), **key);
  if (auto v = visit(r, i, VariantForm::Tagged); !v) return v;
  size_t members = 1;
  for (;;) {
    auto next = r.next_key();
    if (!next) return unexpected(std::move(next.error()));
    if (!*next) break;
    ++members;
    if (auto s = r.skip(); !s) return s;
  }
  if (members > 1)
    return fail(r.error(fmt::format("invalid length {}, expected map with a single key", members)));
  return {};
}

// A unit variant is either a bare name or tagged with null, as in {"Opus": null}.
Result<void> unit_variant(Reader& r, VariantForm form) {
  if (form == VariantForm::Bare) return {};
  return r.read_null("unit");
}

// A struct variant must be tagged: a bare name has no fields to read.
Result<void> struct_variant(Reader& r, VariantForm form, const Shape& shape, FieldVisitor visit) {
  if (form == VariantForm::Bare)
    return fail(r.error("invalid type: unit variant, expected struct variant"));
  return read_struct(r, shape, visit);
}

// ---------------------------------------------------------------------------------------------
// Writing

void append_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Compact output has no indent and so no newlines. Indented output starts a new line at `level`
// copies of the indent.
void Writer::newline(size_t level) {
  if (!indent_) return;
  out_ += '\n';
  for (size_t i = 0; i < level; ++i)
    out_ += *indent_;
}

// Writes the separator before a value. Nothing is written after a key or at the top level;
// otherwise a comma goes before every member but the first, followed by a newline at the
// container's depth. `empty_` holds one flag per open container, which stays true until its first
// member.
void Writer::value_start() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  newline(level_ + empty_.size());
}

void Writer::open(char c) {
  value_start();
  out_ += c;
  empty_.push_back(true);
}

// The newline before the closing bracket is skipped for an empty container, so it prints as "{}"
// or "[]". With indent "  ", {"a":1} prints as "{\n  \"a\": 1\n}".
void Writer::close(char c) {
  bool empty = empty_.back();
  empty_.pop_back();
  if (!empty) newline(level_ + empty_.size());
  out_ += c;
}

void Writer::key(std::string_view k) {
  value_start();
  append_string(out_, k);
  // The space after the colon appears only in indented output.
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
}

void Writer::string(std::string_view s) {
  value_start();
  append_string(out_, s);
}

void Writer::uint(uint64_t v) {
  value_start();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void Writer::boolean(bool v) {
  value_start();
  out_ += v ? "true" : "false";
}

void Writer::null() {
  value_start();
  out_ += "null";
}

}  // namespace mirvel::schema::json
