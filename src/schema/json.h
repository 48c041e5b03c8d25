// A strict JSON (RFC 8259) pull reader with line and column tracking, a writer, and helpers that
// read records field by field with serde-style messages:
//
//   missing field `x`                      invalid type: string "a", expected u32
//   duplicate field `x`                    invalid value: integer `-1`, expected u64
//   invalid length 6, expected struct Summary with 7 elements
//   unknown variant `X`, expected one of `A`, `B`
//
// each followed by " at line L column C" (the column counts the bytes of the line read so far).
//
// Why our own reader: DOM parsers silently keep one of two duplicate keys, and the records we
// read must refuse duplicates and name the missing field.
//
// Reading a record:
//
//   static constexpr json::Field kFields[] = {{"hash"}, {"bytes"}};
//   static constexpr json::Shape kShape{"struct Added", kFields};
//   Added out;
//   auto ok = json::read_struct(r, kShape, [&](json::Reader& r, size_t field) -> Result<void> {
//     if (field == 0) return json::assign(out.hash, r.read_string("a string"));
//     return json::assign(out.bytes, r.read_uint(UINT64_MAX, "u64"));
//   });
//
// A value can be kept for later (an internally tagged record sees its tag only after other
// members): note `offset()` before `skip()`, and read it again with `Reader(text, offset)`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace mirvel::schema::json {

// Deepest nesting of arrays and objects the reader accepts. The reader and its helpers recurse
// once per level, so hostile nesting must not reach the stack's limit; real documents nest a
// handful of levels.
inline constexpr size_t kMaxDepth = 128;

enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };

class Reader {
 public:
  // Reads `text` from `offset` on; positions in messages count from the start of `text`.
  explicit Reader(std::string_view text, size_t offset = 0) : text_(text), pos_(offset) {}

  std::string_view text() const { return text_; }
  // Where the next unread byte is.
  size_t offset() const { return pos_; }

  // `message` followed by the position of the last byte read.
  Error error(std::string_view message) const { return error_at(pos_, message); }
  // `message` followed by the position of the byte before `offset`.
  Error error_at(size_t offset, std::string_view message) const;

  // Skips whitespace and tells what kind of value comes next, without reading it.
  Result<Type> peek();

  // Each reads one value of its type; another value fails with "invalid type: {found},
  // expected {expected}".
  Result<void> read_null(std::string_view expected);
  Result<bool> read_bool(std::string_view expected);
  Result<std::string> read_string(std::string_view expected);
  // A non-negative integer without fraction or exponent, at most `max`. Negative or larger
  // integers fail with "invalid value: integer `{}`, expected {expected}".
  Result<uint64_t> read_uint(uint64_t max, std::string_view expected);
  // Reads over one value of any kind, checking its syntax.
  Result<void> skip();

  // The error for the value ahead not being what was expected: "invalid type: {found},
  // expected {expected}". A scalar is read over so the position points past it; an array or
  // object is not entered and the position points at its bracket.
  Error invalid_type(std::string_view expected);

  // Objects: after `begin_object` (the next value must be an object), `next_key` gives each
  // member's key with the colon read, the caller then reads or skips the value; at the closing
  // brace it gives nothing.
  Result<void> begin_object();
  Result<std::optional<std::string>> next_key();
  // Where the last key returned by `next_key` ended: messages about a key point there.
  size_t key_end() const { return key_end_; }

  // Arrays: after `begin_array`, `next_element` tells whether another element follows (the
  // caller then reads or skips it), or reads the closing bracket.
  Result<void> begin_array();
  Result<bool> next_element();
  // Right after the last element the caller wants: the closing bracket must follow; anything
  // else fails with "trailing characters" ("trailing comma" for a comma before the bracket).
  Result<void> end_array();

  // After the top-level value: only whitespace may follow, else "trailing characters".
  Result<void> finish();

 private:
  struct NumberText {
    std::string_view text;
    bool negative = false;
    bool integer = true;
  };

  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  Result<void> literal(std::string_view rest);
  Result<void> parse_string(std::string& out);
  Result<NumberText> parse_number();
  Result<void> enter();
  std::string describe_number(const NumberText& n) const;

  std::string_view text_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  size_t key_end_ = 0;
  // Whether the container open at each depth has had no member or element yet.
  std::array<bool, kMaxDepth + 1> first_{};
};

// Assigns a read value to `out`, or passes the error on.
template <class T, class U>
Result<void> assign(T& out, Result<U>&& r) {
  if (!r) return unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}

// A non-owning reference to a callable, for the visitors of the helpers below.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
      FunctionRef(F&& f)  // NOLINT: implicit on purpose, lambdas are passed directly
      : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// ---------------------------------------------------------------------------------------------
// Records

// How a field may be absent.
enum class Presence : uint8_t {
  // An object must name it and an array must reach it.
  Required,
  // An object may leave it out (the field keeps its default); an array must still reach it.
  Optional,
  // Objects and arrays may both leave it out.
  Defaulted,
};

struct Field {
  std::string_view name;
  Presence presence = Presence::Required;
};

// What an array with more elements than fields gets.
enum class Excess : uint8_t {
  // "trailing characters" after the last field.
  TrailingCharacters,
  // "invalid length {elements}, expected {fields} elements in sequence".
  InvalidLength,
};

struct Shape {
  // The expectation in messages: "struct Summary", "struct variant Kind::Recording".
  std::string_view expecting;
  std::span<const Field> fields;
  Excess excess = Excess::TrailingCharacters;
};

// Reads the fields of `field`'s index from the reader, which stands at its value.
using FieldVisitor = FunctionRef<Result<void>(Reader&, size_t field)>;

// Reads a record from an object (members in any order; unknown keys skipped whatever they hold;
// a repeated field fails with "duplicate field `{}`"; a missing required field, the first in
// declaration order, with "missing field `{}`") or from an array read by position. Shapes hold
// at most 64 fields.
Result<void> read_struct(Reader& r, const Shape& shape, FieldVisitor visit);

// The pieces of `read_struct`, for readers that walk members or elements themselves (a record
// whose tag may come after its fields, an array whose first element is a tag).
//
// Bookkeeping of the fields met in one object.
class FieldTracker {
 public:
  explicit FieldTracker(const Shape& shape) : shape_(shape) {}
  // The field `key` names, or nothing for a key that is not a field (to be skipped). A field met
  // before fails with "duplicate field `{}`" at the end of the key just read by `r`.
  Result<std::optional<size_t>> take(const Reader& r, std::string_view key);
  // After the last member: the first required field not met fails with "missing field `{}`" at
  // `r`'s position.
  Result<void> finish(const Reader& r) const;
  bool seen(size_t field) const { return seen_ >> field & 1; }

 private:
  const Shape& shape_;
  uint64_t seen_ = 0;
};

// Reads the rest of an open array as the fields of `shape` by position, then its closing
// bracket. Length messages count only these elements.
Result<void> read_array_fields(Reader& r, const Shape& shape, FieldVisitor visit);

// "{expecting} with {n} elements" ("1 element").
std::string with_elements(std::string_view expecting, size_t n);

// Reads an array of exactly `out.size()` integers from 0 to 255 (expectation "an array of
// length N").
Result<void> read_byte_array(Reader& r, std::span<uint8_t> out);

// Reads an array, calling `visit` for each element (the reader stands at it).
Result<void> read_array(Reader& r, std::string_view expecting,
                        FunctionRef<Result<void>(Reader&, size_t index)> visit);

// ---------------------------------------------------------------------------------------------
// Records tagged by one of their own members, {"kind": "added", "hash": "ab", "bytes": 3}, the tag
// anywhere among the members; or an array whose first element is the tag and whose other elements
// are the variant's fields by position.

// The part of a tagged record that is not its tag, read as the chosen variant's fields.
class TaggedContent {
 public:
  // Reads the content as the fields of `shape`: an object's other members (in their order,
  // unknown ones skipped, a repeated field refused, then the first missing required field named),
  // or the array's remaining elements by position (use `Excess::InvalidLength` to have excess
  // elements counted). A variant without fields reads with a shape without fields. Called at most
  // once; the reader passed to `visit` stands at the field's value.
  Result<void> read_fields(const Shape& shape, FieldVisitor visit);

 private:
  friend Result<void> read_internally_tagged(Reader& r, std::string_view tag,
                                             std::span<const std::string_view> variants,
                                             std::string_view expecting,
                                             FunctionRef<Result<void>(size_t, TaggedContent&)>);
  TaggedContent(Reader& r, std::string_view tag) : r_(r), tag_(tag) {}

  Reader& r_;
  std::string_view tag_;
  bool array_ = false;
  bool consumed_ = false;
  // Object form: where the object starts. Its members are read a second time once the tag is
  // known, rather than kept: a hostile object of tiny members would cost many times its size.
  size_t object_ = 0;
};

using TaggedVisitor = FunctionRef<Result<void>(size_t variant, TaggedContent& content)>;

// Reads a record tagged by its member `tag`. The tag's value is examined as soon as it is met:
// anything but a string fails with "invalid type: {}, expected variant identifier", an unknown
// name at once with "unknown variant `{}`, expected {one_of(variants)}". A second tag fails with
// "duplicate field `{tag}`"; an object without one, once read, with "missing field `{tag}`" (an
// empty array the same). Then `visit` gets the variant's index and the rest to read. A value
// neither object nor array fails as an invalid type expecting `expecting`.
Result<void> read_internally_tagged(Reader& r, std::string_view tag,
                                    std::span<const std::string_view> variants,
                                    std::string_view expecting, TaggedVisitor visit);

// ---------------------------------------------------------------------------------------------
// Enumerations written as "Variant" (a unit variant) or {"Variant": value}.

enum class VariantForm : uint8_t {
  // A bare string: no content follows.
  Bare,
  // A one-member object: the reader stands at the member's value.
  Tagged,
};

using VariantVisitor = FunctionRef<Result<void>(Reader&, size_t variant, VariantForm form)>;

// An unknown name fails with "unknown variant `{}`, expected {one_of(variants)}"; a value of
// another kind with "expected value"; a second member with "invalid length {}, expected map with
// a single key".
Result<void> read_enum(Reader& r, std::span<const std::string_view> variants, VariantVisitor visit);

// Contents of the three kinds of variant, for use inside a `read_enum` visitor.
Result<void> unit_variant(Reader& r, VariantForm form);
Result<void> struct_variant(Reader& r, VariantForm form, const Shape& shape, FieldVisitor visit);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// ---------------------------------------------------------------------------------------------
// Writing

// Appends JSON text to a string. Pretty printed with `indent` per level, starting at `level` so
// that a value can continue an enclosing document; compact (no blanks at all) without `indent`.
// Pretty printing puts every member and element on a line of its own; an empty object or array
// stays "{}" or "[]".
class Writer {
 public:
  explicit Writer(std::string& out, std::optional<std::string_view> indent = std::nullopt,
                  size_t level = 0)
      : out_(out), indent_(indent), level_(level) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The next value is this member's.
  void key(std::string_view k);

  void string(std::string_view s);
  void uint(uint64_t v);
  void boolean(bool v);
  void null();

 private:
  void value_start();
  void open(char c);
  void close(char c);
  void newline(size_t level);

  std::string& out_;
  std::optional<std::string_view> indent_;
  size_t level_;
  // For each open container, whether it is still empty.
  std::vector<bool> empty_;
  bool after_key_ = false;
};

// A JSON string literal: the quotation mark and reverse solidus escaped, control characters as
// \b \f \n \r \t or \u00xx; everything else, "/" and non-ASCII included, as it stands.
void append_string(std::string& out, std::string_view s);

}  // namespace mirvel::schema::json
