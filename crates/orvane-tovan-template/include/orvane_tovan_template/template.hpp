#pragma once

// Template tags in tovan pages, filled in when the node serves a page:
// {{name}}, {{#if name}}, {{#unless name}}, {{#each table}} and their end
// tags. Rendering never fails and never allocates: text it cannot read as a
// tag is copied, and what does not fit the caller's buffer is cut with a
// marker.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orvane_tovan_template {

// The longest value a variable source hands over.
inline constexpr std::size_t kValueMax = 96;
// Truthiness looks at no more than this much of a value.
inline constexpr std::size_t kTruthMax = 16;
// The bytes between "{{" and "}}".
inline constexpr std::size_t kTagMax = 45;
inline constexpr std::size_t kNameMax = 32;
// Open blocks, and so rows of tables being repeated.
inline constexpr std::size_t kMaxDepth = 4;
// No table repeats more often than this.
inline constexpr std::size_t kMaxRows = 256;
// The marked output's buffer, and the room rendering leaves for the marker.
inline constexpr std::size_t kOutputCap = 2048;
inline constexpr std::size_t kRenderCap = 2041;

// Where the values come from. Each value is written into the caller's buffer
// (at most its size) and its length answered; none when the source does not
// know the name.
class Vars {
 public:
  virtual ~Vars() = default;
  virtual std::optional<std::size_t> get(std::string_view name, std::span<std::uint8_t> out) const = 0;
  virtual bool truthy(std::string_view name) const = 0;
  // The number of rows of a table, or none for a name that is no table.
  virtual std::optional<std::size_t> rows(std::string_view table) const = 0;
  virtual std::optional<std::size_t> row_get(std::string_view table, std::size_t row, std::string_view field,
                                             std::span<std::uint8_t> out) const = 0;
};

// The words a value is false for: nothing else, not even "False".
bool false_word(std::span<const std::uint8_t> value);

// Text from outside (a requester's form values) written so that it cannot
// act as page markup: a backslash before every backquote and backslash, CR
// and LF left out. Stops where the next byte, or escape pair, would not fit;
// answers the length written.
std::size_t escape_value(std::span<const std::uint8_t> raw, std::span<std::uint8_t> out);

// The caller's buffer filled up to a capacity. The first write that does not
// fit is written as far as it fits and sets the cut flag; nothing is written
// after that.
class Output {
 public:
  explicit Output(std::span<std::uint8_t> buf) : Output(buf, buf.size()) {}
  // A capacity larger than the buffer is taken as the buffer's size.
  Output(std::span<std::uint8_t> buf, std::size_t capacity);

  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view text);

  std::size_t size() const { return len_; }
  std::size_t capacity() const { return cap_; }
  bool cut() const { return cut_; }
  std::span<const std::uint8_t> bytes() const { return buf_.first(len_); }

  // Drops what is past the first n bytes; the cut flag is kept.
  void truncate(std::size_t n);
  // Writes past the capacity, into the rest of the buffer: for the cut
  // marker alone.
  void append_beyond_capacity(std::string_view text);

 private:
  std::span<std::uint8_t> buf_;
  std::size_t cap_;
  std::size_t len_ = 0;
  bool cut_ = false;
};

// The rows being repeated, innermost last, over the root source.
class Ctx {
 public:
  struct Row {
    std::string_view table;
    std::size_t index = 0;
  };

  explicit Ctx(const Vars& root) : root_(root) {}

  const Vars& root() const { return root_; }
  std::size_t depth() const { return depth_; }
  bool full() const { return depth_ == kMaxDepth; }

  // False, and nothing pushed, when kMaxDepth rows are active.
  bool push(std::string_view table, std::size_t index);
  void pop();

  // A variable: the innermost row that has the field, else the root.
  std::optional<std::size_t> value(std::string_view name, std::span<std::uint8_t> out) const;
  // Decided by the innermost row that has the field, else by the root.
  bool truthy(std::string_view name) const;

 private:
  const Vars& root_;
  std::array<Row, kMaxDepth> rows_{};
  std::size_t depth_ = 0;
};

enum class TagKind : std::uint8_t { Variable, If, Unless, Each, EndIf, EndUnless, EndEach };

struct Tag {
  TagKind kind = TagKind::Variable;
  std::string_view name;  // empty for end tags

  bool opens() const { return kind == TagKind::If || kind == TagKind::Unless || kind == TagKind::Each; }
  bool ends() const {
    return kind == TagKind::EndIf || kind == TagKind::EndUnless || kind == TagKind::EndEach;
  }
  bool operator==(const Tag&) const = default;
};

// What stands between the braces, or none when it is no tag.
std::optional<Tag> parse_tag(std::span<const std::uint8_t> content);
std::optional<Tag> parse_tag(std::string_view content);

struct BlockEnd {
  std::size_t start = 0;  // of the closing tag's "{{"
  std::size_t after = 0;  // just past its "}}"
};

// The end tag that closes the block opened just before pos: the first end
// tag, of any keyword, at which no inner block is open.
std::optional<BlockEnd> block_end(std::span<const std::uint8_t> tmpl, std::size_t pos);

// Renders tmpl into out; depth counts the blocks already open around it.
void render_body(std::span<const std::uint8_t> tmpl, Ctx& ctx, Output& out, std::size_t depth);

struct Rendered {
  std::size_t size = 0;
  bool cut = false;
};

// Renders a whole page. When it does not fit, the partial last line is
// dropped and "[cut]\n" ends the output.
Rendered render_marked(std::span<const std::uint8_t> tmpl, const Vars& vars,
                       std::span<std::uint8_t, kOutputCap> out);

}  // namespace orvane_tovan_template
