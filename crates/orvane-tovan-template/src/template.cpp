/*
 * Renders a text template into a fixed buffer in one forward pass, looking values up through a
 * Vars source. render_marked handles a whole page: it sets up an Output and a Ctx, runs
 * render_body, and marks the result if it did not fit. render_body finds tags with next_braces and
 * parse_tag, copies whatever is no tag, and calls itself for the inside of a block whose end
 * block_end located. The nested calls share one Output and one Ctx, so a cut stops them together
 * and rows pushed by an outer block stay visible to inner ones.
 */
#include "orvane_tovan_template/template.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace orvane_tovan_template {

namespace {

using Bytes = std::span<const std::uint8_t>;

Bytes as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::string_view as_text(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '@' || c == '_';
}

bool valid_name(std::string_view s) {
  return !s.empty() && s.size() <= kNameMax && std::all_of(s.begin(), s.end(), name_char);
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A "{{" closed by "}}" in time, whatever stands between them.
struct Braces {
  std::size_t start = 0;
  std::size_t after = 0;
  Bytes content;
};

// The next closed pair of braces at or after pos. A "{{" not closed within
// kTagMax bytes on its own line is text, and the search goes on past it.
std::optional<Braces> next_braces(Bytes t, std::size_t pos) {
  const std::size_t n = t.size();
  while (pos + 1 < n) {
    static constexpr std::array<std::uint8_t, 2> kOpen = {'{', '{'};
    const auto hit =
        std::search(t.begin() + static_cast<std::ptrdiff_t>(pos), t.end(), kOpen.begin(), kOpen.end());
    if (hit == t.end()) return std::nullopt;
    const auto open = static_cast<std::size_t>(hit - t.begin());
    const std::size_t body = open + 2;
    // The length bound is inclusive: content of exactly kTagMax bytes still counts, one byte more
    // does not. The i + 1 < n test keeps the look at t[i + 1] inside the template.
    for (std::size_t i = body; i + 1 < n && i - body <= kTagMax; ++i) {
      if (t[i] == '\n') break;
      if (t[i] == '}' && t[i + 1] == '}') return Braces{open, i + 2, t.subspan(body, i - body)};
    }
    pos = body;
  }
  return std::nullopt;
}

}  // namespace

// The comparison is exact and case-sensitive, so "False" and " no" count as true.
bool false_word(std::span<const std::uint8_t> value) {
  const std::string_view v = as_text(value);
  return v.empty() || v == "0" || v == "no" || v == "off" || v == "false";
}

std::size_t escape_value(std::span<const std::uint8_t> raw, std::span<std::uint8_t> out) {
  std::size_t len = 0;
  for (const std::uint8_t b : raw) {
    if (b == '\r' || b == '\n') continue;
    const bool pair = b == '`' || b == '\\';
    // An escaped pair is written whole or not at all: with 95 of 96 bytes used, a backquote needs
    // 2, so the loop stops at 95 rather than leave a lone backslash.
    if (len + (pair ? 2 : 1) > out.size()) break;
    if (pair) out[len++] = '\\';
    out[len++] = b;
  }
  return len;
}

Output::Output(std::span<std::uint8_t> buf, std::size_t capacity)
    : buf_(buf), cap_(std::min(capacity, buf.size())) {}

void Output::write(std::span<const std::uint8_t> bytes) {
  // Once bytes were left out, later writes are dropped too, even short ones that would fit;
  // otherwise text could appear after a gap.
  if (cut_) return;
  const std::size_t n = std::min(bytes.size(), cap_ - len_);
  if (n > 0) std::memcpy(buf_.data() + len_, bytes.data(), n);
  len_ += n;
  if (n < bytes.size()) cut_ = true;
}

void Output::write(std::string_view text) { write(as_bytes(text)); }

void Output::truncate(std::size_t n) { len_ = std::min(len_, n); }

// Measured against the whole buffer rather than cap_, and not stopped by cut_, so a marker can
// still be added after a cut. Text past the end of the buffer is dropped.
void Output::append_beyond_capacity(std::string_view text) {
  const std::size_t n = std::min(text.size(), buf_.size() - len_);
  if (n > 0) std::memcpy(buf_.data() + len_, text.data(), n);
  len_ += n;
}

bool Ctx::push(std::string_view table, std::size_t index) {
  if (full()) return false;
  rows_[depth_++] = Row{table, index};
  return true;
}

void Ctx::pop() {
  if (depth_ > 0) --depth_;
}

std::optional<std::size_t> Ctx::value(std::string_view name, std::span<std::uint8_t> out) const {
  // A source that claims more than it was given room for is held to the room.
  for (std::size_t i = depth_; i-- > 0;) {
    if (auto v = root_.row_get(rows_[i].table, rows_[i].index, name, out)) return std::min(*v, out.size());
  }
  if (auto v = root_.get(name, out)) return std::min(*v, out.size());
  return std::nullopt;
}

bool Ctx::truthy(std::string_view name) const {
  std::array<std::uint8_t, kTruthMax> buf{};
  for (std::size_t i = depth_; i-- > 0;) {
    // The innermost row that has the field decides, even with an empty value, which is false; the
    // root is asked only when no row has it.
    if (auto v = root_.row_get(rows_[i].table, rows_[i].index, name, buf)) {
      return !false_word(std::span<const std::uint8_t>(buf).first(std::min(*v, buf.size())));
    }
  }
  return root_.truthy(name);
}

std::optional<Tag> parse_tag(std::string_view content) {
  const std::string_view c = trim_spaces(content);
  struct Keyword {
    std::string_view word;
    TagKind kind;
  };
  static constexpr Keyword kOpen[] = {
      {"#if ", TagKind::If}, {"#unless ", TagKind::Unless}, {"#each ", TagKind::Each}};
  static constexpr Keyword kEnd[] = {
      {"/if", TagKind::EndIf}, {"/unless", TagKind::EndUnless}, {"/each", TagKind::EndEach}};
  for (const auto& k : kOpen) {
    // The keyword includes its space and c is already trimmed, so a bare "#if" matches nothing
    // here and fails valid_name below because of the '#'.
    if (c.starts_with(k.word)) {
      const std::string_view name = trim_spaces(c.substr(k.word.size()));
      if (!valid_name(name)) return std::nullopt;
      return Tag{k.kind, name};
    }
  }
  for (const auto& k : kEnd) {
    if (c == k.word) return Tag{k.kind, {}};
  }
  if (!valid_name(c)) return std::nullopt;
  return Tag{TagKind::Variable, c};
}

std::optional<Tag> parse_tag(std::span<const std::uint8_t> content) { return parse_tag(as_text(content)); }

std::optional<BlockEnd> block_end(std::span<const std::uint8_t> tmpl, std::size_t pos) {
  std::size_t open = 0;
  while (auto b = next_braces(tmpl, pos)) {
    pos = b->after;
    const auto tag = parse_tag(b->content);
    if (!tag) continue;
    if (tag->opens()) {
      ++open;
    } else if (tag->ends()) {
      // The kind of end tag is not compared: an {{/each}} closes an {{#if}} just as well, and only
      // the nesting count matters.
      if (open == 0) return BlockEnd{b->start, b->after};
      --open;
    }
  }
  return std::nullopt;
}

void render_body(std::span<const std::uint8_t> tmpl, Ctx& ctx, Output& out, std::size_t depth) {
  std::size_t pos = 0;
  while (pos < tmpl.size() && !out.cut()) {
    const auto b = next_braces(tmpl, pos);
    if (!b) {
      out.write(tmpl.subspan(pos));
      return;
    }
    out.write(tmpl.subspan(pos, b->start - pos));
    if (out.cut()) return;
    const auto tag = parse_tag(b->content);
    if (!tag || tag->ends()) {
      out.write(tmpl.subspan(b->start, b->after - b->start));
      pos = b->after;
      continue;
    }
    if (tag->kind == TagKind::Variable) {
      std::array<std::uint8_t, kValueMax> value{};
      if (auto n = ctx.value(tag->name, value)) out.write(std::span<const std::uint8_t>(value).first(*n));
      pos = b->after;
      continue;
    }
    const auto end = block_end(tmpl, b->after);
    // An unclosed block: what was rendered so far stands.
    if (!end) return;
    pos = end->after;
    // pos is already past the end tag, so a block nested too deep is skipped whole and its end tag
    // is not copied out as stray text.
    if (depth >= kMaxDepth) continue;
    const auto inner = tmpl.subspan(b->after, end->start - b->after);
    switch (tag->kind) {
      case TagKind::If:
        if (ctx.truthy(tag->name)) render_body(inner, ctx, out, depth + 1);
        break;
      case TagKind::Unless:
        if (!ctx.truthy(tag->name)) render_body(inner, ctx, out, depth + 1);
        break;
      case TagKind::Each: {
        // On a full Ctx the push below would be refused, and the pop after it would then take away
        // a row belonging to an outer block.
        if (ctx.full()) break;
        const auto count = ctx.root().rows(tag->name);
        if (!count) break;
        const std::size_t n = std::min(*count, kMaxRows);
        for (std::size_t i = 0; i < n && !out.cut(); ++i) {
          ctx.push(tag->name, i);
          render_body(inner, ctx, out, depth + 1);
          ctx.pop();
        }
        break;
      }
      default: break;
    }
  }
}

Rendered render_marked(std::span<const std::uint8_t> tmpl, const Vars& vars,
                       std::span<std::uint8_t, kOutputCap> buf) {
  Output out(buf, kRenderCap);
  Ctx ctx(vars);
  render_body(tmpl, ctx, out, 0);
  if (out.cut()) {
    const auto text = as_text(out.bytes());
    const auto nl = text.rfind('\n');
    if (nl == std::string_view::npos) {
      out.append_beyond_capacity("\n[cut]\n");
    } else {
      // Goes back to the end of the last whole line: if "a\nbc" was kept, nl is 1 and the result
      // is "a\n[cut]\n". Without a newline the marker brings its own, which takes 7 bytes beyond
      // kRenderCap.
      out.truncate(nl + 1);
      out.append_beyond_capacity("[cut]\n");
    }
  }
  return {out.size(), out.cut()};
}

}  // namespace orvane_tovan_template
