/*
 * Exercises the template renderer against an in-memory Vars source, mostly by rendering short
 * templates and comparing the exact text. MapVars supplies values and tables from maps, sample
 * fills one with shared data, and check sends a list of cases through render, which calls
 * render_marked with a full-size buffer. Tests that need another capacity, or want to look at the
 * Ctx afterwards, build Output and Ctx themselves and call render_body directly. Later groups
 * cover output that is cut, escaping of raw values, and templates assembled at random from a fixed
 * seed.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "orvane_tovan_template/template.hpp"

using namespace orvane_tovan_template;

namespace {

using Row = std::map<std::string, std::string, std::less<>>;

// Copies what fits and returns the number of bytes copied, not the full length of the value.
// Callers can therefore use the result as a length within out without checking it again.
std::size_t put(std::string_view v, std::span<std::uint8_t> out) {
  const std::size_t n = std::min(v.size(), out.size());
  std::copy_n(v.begin(), n, out.begin());
  return n;
}

// Values and tables from maps; truthiness as the node's sources judge it.
class MapVars : public Vars {
 public:
  std::map<std::string, std::string, std::less<>> values;
  std::map<std::string, std::vector<Row>, std::less<>> tables;
  // Answered by rows() instead of the table's size, when set.
  std::map<std::string, std::size_t, std::less<>> row_counts;
  // Mutable because row_get is const; lets a test see how far a loop over rows really went.
  mutable std::size_t row_get_calls = 0;

  std::optional<std::size_t> get(std::string_view name, std::span<std::uint8_t> out) const override {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return put(it->second, out);
  }
  // An unknown name leaves n empty and is false, the same answer as for a known name with an empty
  // value.
  bool truthy(std::string_view name) const override {
    std::array<std::uint8_t, kTruthMax> buf{};
    auto n = get(name, buf);
    return n && !false_word(std::span<const std::uint8_t>(buf).first(*n));
  }
  std::optional<std::size_t> rows(std::string_view table) const override {
    // The count is given even if no such table is stored, or if the stored one has another size. A
    // test can thus claim 300 rows without building them.
    if (auto c = row_counts.find(table); c != row_counts.end()) return c->second;
    auto it = tables.find(table);
    if (it == tables.end()) return std::nullopt;
    return it->second.size();
  }
  std::optional<std::size_t> row_get(std::string_view table, std::size_t row, std::string_view field,
                                     std::span<std::uint8_t> out) const override {
    // Counted before the lookup, so questions that find no field are included.
    ++row_get_calls;
    auto it = tables.find(table);
    if (it == tables.end()) {
      // A counted table with no rows stored: every row has "i", its index.
      if (row_counts.contains(table) && field == "i") return put(std::to_string(row), out);
      return std::nullopt;
    }
    // A count set in row_counts can be larger than the stored table, so the index has to be
    // checked before it is used.
    if (row >= it->second.size()) return std::nullopt;
    auto f = it->second[row].find(field);
    if (f == it->second[row].end()) return std::nullopt;
    return put(f->second, out);
  }
};

// A view of the same memory, not a copy: the text behind s must outlive the span.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Marked {
  std::string text;
  bool cut;
};

// Renders into a fresh buffer of kOutputCap bytes, the size render_marked demands in its parameter
// type, and copies out only the r.size bytes that were written.
Marked render(std::string_view tmpl, const Vars& vars) {
  std::array<std::uint8_t, kOutputCap> buf{};
  const Rendered r = render_marked(bytes(tmpl), vars, buf);
  EXPECT_LE(r.size, kOutputCap);
  return {std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.size)), r.cut};
}

// The odd entries each serve a case. "shadow" exists at the root, in both rows of "heard" and in
// only the first row of "links", which shows which level answers. "none" is a known table without
// rows, unlike a name that is missing altogether. "False" differs from a false word by its capital
// letter alone.
MapVars sample() {
  MapVars v;
  v.values = {{"name", "alpha"},  {"on", "on"},       {"off", "off"},    {"zero", "0"}, {"no", "no"},
              {"false", "false"}, {"False", "False"}, {"empty", ""},     {"one", "1"},  {"yes", "yes"},
              {"a-Z.9@_", "odd"}, {"sep", ", "},      {"shadow", "root"}};
  v.tables["heard"] = {{{"identity", "aa11"}, {"rssi", "-90.5"}, {"shadow", "row0"}},
                       {{"identity", "bb22"}, {"rssi", "-101.0"}, {"shadow", "row1"}}};
  v.tables["links"] = {{{"id", "L0"}, {"up", "on"}, {"shadow", "link0"}}, {{"id", "L1"}, {"up", "off"}}};
  v.tables["none"] = {};
  return v;
}

struct Case {
  const char* label;
  std::string tmpl;
  std::string want;
};

// Cases given here must fit the output, since a cut one fails even if its text matches. The label
// names the failing case, and the remaining cases still run.
void check(const std::vector<Case>& cases, const Vars& vars) {
  for (const auto& c : cases) {
    const Marked m = render(c.tmpl, vars);
    EXPECT_EQ(m.text, c.want) << c.label;
    EXPECT_FALSE(m.cut) << c.label;
  }
}

}  // namespace

// Text that fails to be a tag has to come out byte for byte. In "{{{name}}" the first two braces
// open the tag, leaving "{name" as content; that is no valid name, so the whole piece is copied.
// The length cases count the padding: 41 spaces plus the 4 letters of "name" make 45 bytes, which
// is accepted, and one more space makes the braces plain text.
TEST(Template, Variables) {
  const MapVars v = sample();
  check(
      {
          {"plain text", "no tags at all\n{ } {x} }} {", "no tags at all\n{ } {x} }} {"},
          {"a variable", "hi {{name}}!", "hi alpha!"},
          {"spaces around the name", "[{{   name  }}]", "[alpha]"},
          {"unknown variable writes nothing", "[{{nobody}}]", "[]"},
          {"every name character", "{{a-Z.9@_}}", "odd"},
          {"a value with markup is not read again", "{{sep}}{{name}}", ", alpha"},
          {"32-character name", "[{{" + std::string(32, 'n') + "}}]", "[]"},
          {"33-character name is text", "{{" + std::string(33, 'n') + "}}",
           "{{" + std::string(33, 'n') + "}}"},
          {"space inside the name", "{{na me}}", "{{na me}}"},
          {"empty braces", "{{}}{{  }}", "{{}}{{  }}"},
          {"other characters", "{{name!}}{{na/me}}", "{{name!}}{{na/me}}"},
          {"45 bytes between the braces", "{{" + std::string(41, ' ') + "name}}", "alpha"},
          {"46 bytes between the braces", "{{" + std::string(42, ' ') + "name}}",
           "{{" + std::string(42, ' ') + "name}}"},
          {"broken by a newline", "{{na\nme}} {{name\n}}", "{{na\nme}} {{name\n}}"},
          {"unclosed braces are text, and the scan goes on", "{{\n{{name}}", "{{\nalpha"},
          {"unclosed at the end", "x {{name", "x {{name"},
          {"a lone brace before a tag", "{{{name}}", "{{{name}}"},
          {"a third closing brace stays", "{{name}}}", "alpha}"},
          {"a single brace inside is no tag", "{{na}me}}", "{{na}me}}"},
          {"unknown keyword", "{{#for name}}x{{/for}}", "{{#for name}}x{{/for}}"},
          {"keyword without a name", "{{#if}}x{{/if}}", "{{#if}}x{{/if}}"},
          {"keyword with a bad name", "{{#if a b}}x{{/if}}", "{{#if a b}}x{{/if}}"},
          {"stray end tags", "a{{/if}}b{{ /each }}c{{/unless}}", "a{{/if}}b{{ /each }}c{{/unless}}"},
          {"a tab is not a space", "{{\tname}}", "{{\tname}}"},
      },
      v);
}

// Two cases depend on how ends are matched. In "any end tag closes", {{/each}} ends the first
// block, so b is written, and {{/if}} ends the unless block around c. In the last case {{#if a b}}
// is not a tag and opens nothing, so the first {{/if}} closes the outer block and the second is
// left over as text.
TEST(Template, Conditions) {
  const MapVars v = sample();
  check(
      {
          {"if true", "[{{#if on}}shown{{/if}}]", "[shown]"},
          {"if false", "[{{#if off}}shown{{/if}}]", "[]"},
          {"unless false", "[{{#unless off}}shown{{/unless}}]", "[shown]"},
          {"unless true", "[{{#unless on}}shown{{/unless}}]", "[]"},
          {"spaces after the keyword", "[{{ #if    on }}shown{{/if}}]", "[shown]"},
          {"the false words",
           "[{{#if zero}}0{{/if}}{{#if no}}n{{/if}}{{#if off}}o{{/if}}{{#if false}}f{{/if}}{{#if "
           "empty}}e{{/if}}"
           "{{#if nobody}}u{{/if}}]",
           "[]"},
          {"true words", "[{{#if one}}1{{/if}}{{#if yes}}y{{/if}}{{#if name}}a{{/if}}]", "[1ya]"},
          {"False is true", "[{{#if False}}F{{/if}}]", "[F]"},
          {"any end tag closes", "[{{#if on}}a{{/each}}b{{#unless on}}c{{/if}}d]", "[abd]"},
          {"nested", "{{#if on}}1{{#if off}}2{{/if}}3{{#unless off}}4{{/unless}}5{{/if}}6", "13456"},
          {"text after a skipped block", "{{#if off}}{{#if on}}x{{/if}}y{{/if}}z", "z"},
          {"variables inside", "{{#if on}}<{{name}}>{{/if}}", "<alpha>"},
          {"tags that are text do not nest", "{{#if on}}a{{#if a b}}b{{/if}}c{{/if}}",
           "a{{#if a b}}bc{{/if}}"},
      },
      v);
}

// A block without an end stops the output at its opening tag, and the text inside it is not
// written either. In "a{{#if on}}b{{#if on}}c{{/if}}d" the single end tag belongs to the inner
// block, which leaves the outer one open, so only "a" remains.
TEST(Template, UnclosedBlockStopsRendering) {
  const MapVars v = sample();
  check(
      {
          {"no end at all", "before {{name}} {{#if on}}inside", "before alpha "},
          {"inner block takes the only end", "a{{#if on}}b{{#if on}}c{{/if}}d", "a"},
          {"unclosed each", "a{{#each heard}}b", "a"},
          {"unclosed inside a shown block", "{{#if on}}a{{#if on}}b{{/if}}", ""},
      },
      v);
}

// The outermost block is met at depth 0 and the fifth at depth 4, where it is skipped up to its
// own end tag. The digits after it still appear: 1, 2, 3 and 4 on the way in, then 4, 3, 2 and 1
// on the way out, and finally "end".
TEST(Template, FourBlocksDeep) {
  const MapVars v = sample();
  const std::string five =
      "{{#if on}}1{{#if on}}2{{#if on}}3{{#if on}}4{{#if on}}5{{name}}{{/if}}4{{/if}}3{{/if}}2{{/if}}1{{/if}}"
      "end";
  check(
      {
          {"the fifth block is never written", five, "12344321end"},
          {"unless at the fifth level too",
           "{{#if on}}{{#if on}}{{#if on}}{{#unless off}}4{{#unless "
           "off}}5{{/unless}}{{/unless}}{{/if}}{{/if}}{{/"
           "if}}",
           "4"},
          {"each at the fifth level",
           "{{#if on}}{{#if on}}{{#if on}}{{#if on}}4{{#each heard}}5{{/each}}{{/if}}{{/if}}{{/if}}{{/if}}",
           "4"},
      },
      v);
}

// Lookups go from the innermost row outwards and end at the root. For "shadow" inside both loops,
// the first link answers link0 itself; the second link has no such field, so the surrounding
// "heard" row answers, giving row0 in the first outer pass and row1 in the next.
TEST(Template, Tables) {
  const MapVars v = sample();
  check(
      {
          {"one line per row", "{{#each heard}}{{identity}} {{rssi}}\n{{/each}}",
           "aa11 -90.5\nbb22 -101.0\n"},
          {"fields fall back to the root", "{{#each heard}}{{name}}:{{identity}};{{/each}}",
           "alpha:aa11;alpha:bb22;"},
          {"a row field hides a root value", "{{shadow}} {{#each heard}}{{shadow}} {{/each}}{{shadow}}",
           "root row0 row1 root"},
          {"empty table", "[{{#each none}}x{{/each}}]", "[]"},
          {"unknown table is skipped", "[{{#each nobody}}x{{/each}}]", "[]"},
          {"row fields decide truthiness",
           "{{#each links}}{{id}}{{#if up}}+{{/if}}{{#unless up}}-{{/unless}}{{/each}}", "L0+L1-"},
          {"a field missing from the row goes to the root", "{{#each links}}{{#if on}}{{id}}{{/if}}{{/each}}",
           "L0L1"},
          {"inner rows see the outer row's fields",
           "{{#each heard}}{{#each links}}{{identity}}/{{id}} {{/each}}{{/each}}",
           "aa11/L0 aa11/L1 bb22/L0 bb22/L1 "},
          {"the innermost row that has the field answers",
           "{{#each heard}}{{#each links}}{{shadow}} {{/each}}{{/each}}", "link0 row0 link0 row1 "},
          {"outside the block no row answers", "{{#each heard}}{{/each}}[{{identity}}]", "[]"},
      },
      v);
}

// The source claims 300 rows and the loop stops after index 255. No table is stored under "many",
// so the field "i" is answered with the row index, which makes the output show exactly which rows
// were visited.
TEST(Template, EachRepeatsAtMost256Rows) {
  MapVars v;
  v.row_counts["many"] = 300;
  std::array<std::uint8_t, 8192> buf{};
  Output out(buf);
  Ctx ctx(v);
  render_body(bytes("{{#each many}}{{i}},{{/each}}"), ctx, out, 0);
  std::string want;
  for (int i = 0; i < 256; ++i) want += std::to_string(i) + ",";
  EXPECT_EQ(std::string(out.bytes().begin(), out.bytes().end()), want);
  EXPECT_FALSE(out.cut());
  // A depth of zero shows that each pushed row was popped again.
  EXPECT_EQ(ctx.depth(), 0u);
}

TEST(Template, EachStopsWhenTheOutputIsCut) {
  MapVars v;
  v.row_counts["many"] = 256;
  std::array<std::uint8_t, 64> buf{};
  // The capacity of 10 is smaller than the buffer. "row 0\n" takes 6 bytes and the next "row "
  // takes the other 4, so the output is full but not yet cut; the index "1" is the first byte
  // refused.
  Output out(buf, 10);
  Ctx ctx(v);
  render_body(bytes("{{#each many}}row {{i}}\n{{/each}}"), ctx, out, 0);
  EXPECT_EQ(std::string(out.bytes().begin(), out.bytes().end()), "row 0\nrow ");
  EXPECT_TRUE(out.cut());
  // Not one row more was asked once the output was full.
  EXPECT_LE(v.row_get_calls, 2u);
}

// The scan starts at 9, just after "{{#if a}}". The {{#each b}} at 10 raises the nesting count,
// {{/if}} at 21 lowers it again, and so {{ /each }} at 29 ends the first block although its word
// differs. It is 11 bytes long, which puts the end at 40; the last {{/if}} is not reached.
TEST(Template, BlockEnd) {
  const auto t = bytes("{{#if a}}x{{#each b}}{{/if}}y{{ /each }}z{{/if}}");
  const auto end = block_end(t, 9);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->start, 29u);
  EXPECT_EQ(end->after, 40u);
  // The only end tag is used up by the inner block, so the outer one has none.
  EXPECT_FALSE(block_end(bytes("{{#if a}}{{#if b}}{{/if}}"), 9));
  // Without closing braces "{{/if" is text and ends nothing.
  EXPECT_FALSE(block_end(bytes("{{#if a}}{{/if"), 9));
}

TEST(Template, ParseTag) {
  EXPECT_EQ(parse_tag(std::string_view(" name ")), (Tag{TagKind::Variable, "name"}));
  EXPECT_EQ(parse_tag(std::string_view("#if  x")), (Tag{TagKind::If, "x"}));
  EXPECT_EQ(parse_tag(std::string_view("#unless x")), (Tag{TagKind::Unless, "x"}));
  EXPECT_EQ(parse_tag(std::string_view("#each heard")), (Tag{TagKind::Each, "heard"}));
  EXPECT_EQ(parse_tag(std::string_view("/if")), (Tag{TagKind::EndIf, ""}));
  EXPECT_EQ(parse_tag(std::string_view(" /unless ")), (Tag{TagKind::EndUnless, ""}));
  EXPECT_EQ(parse_tag(std::string_view("/each")), (Tag{TagKind::EndEach, ""}));
  // Several of these fall through the keywords and are then tried as variable names: "#if " is
  // trimmed to "#if" and loses the space the keyword needs, and '#', '/' and inner spaces are not
  // allowed in a name. The bytes of "é" lie outside the accepted ASCII characters.
  for (const char* bad : {"", "#if", "#if ", "/if x", "/ if", "#IF x", "#ifx", "a b", "é", "#each a.b c"}) {
    EXPECT_FALSE(parse_tag(std::string_view(bad))) << bad;
  }
  // A keyword's name follows the same rules as a variable's.
  EXPECT_EQ(parse_tag(std::string_view("#ifx_y")), std::nullopt);
  // Without the '#' or '/' in front, a keyword is an ordinary name.
  EXPECT_EQ(parse_tag(std::string_view("if")), (Tag{TagKind::Variable, "if"}));
}

TEST(Template, CtxHoldsFourRows) {
  const MapVars v = sample();
  Ctx ctx(v);
  // "heard" has only two rows, yet indexes 2 and 3 are accepted too: push records the position
  // without asking the source whether it exists.
  for (std::size_t i = 0; i < kMaxDepth; ++i) EXPECT_TRUE(ctx.push("heard", i));
  EXPECT_TRUE(ctx.full());
  EXPECT_FALSE(ctx.push("heard", 9));
  EXPECT_EQ(ctx.depth(), kMaxDepth);
  // Two pops more than there are rows: the extra ones must do nothing, since an unsigned depth
  // would otherwise wrap around to a huge number.
  for (std::size_t i = 0; i < kMaxDepth + 2; ++i) ctx.pop();
  EXPECT_EQ(ctx.depth(), 0u);
}

// ---- output that does not fit ----

TEST(TemplateCut, TextUpToTheCapacityIsKeptWhole) {
  // Filling the output to the last byte is not a cut; that takes at least one byte left over.
  const MapVars v;
  const std::string exact(kRenderCap, 'x');
  const Marked m = render(exact, v);
  EXPECT_EQ(m.text, exact);
  EXPECT_FALSE(m.cut);
}

// With no newline to go back to, the whole kRenderCap bytes stay and the marker starts its own
// line. Its 7 bytes fill the buffer exactly, which ties kOutputCap to kRenderCap + 7.
TEST(TemplateCut, NoNewlineKeepsEverythingAndMarksOnANewLine) {
  const MapVars v;
  const Marked m = render(std::string(5000, 'x'), v);
  EXPECT_TRUE(m.cut);
  EXPECT_EQ(m.text, std::string(kRenderCap, 'x') + "\n[cut]\n");
  EXPECT_EQ(m.text.size(), kOutputCap);
}

TEST(TemplateCut, ThePartialLastLineIsDropped) {
  const MapVars v;
  std::string page;
  for (int i = 0; page.size() < 3000; ++i) page += "line " + std::to_string(i) + " of the page\n";
  const Marked m = render(page, v);
  EXPECT_TRUE(m.cut);
  // The search starts at the last byte that fits, index kRenderCap - 1, and runs backwards; the +
  // 1 keeps the newline it finds.
  const std::string kept = page.substr(0, page.rfind('\n', kRenderCap - 1) + 1);
  EXPECT_EQ(m.text, kept + "[cut]\n");
  EXPECT_LE(m.text.size(), kOutputCap);
}

TEST(TemplateCut, ANewlineJustAtTheLimit) {
  const MapVars v;
  // The newline is the last byte that fits, the next byte is cut.
  const std::string page = std::string(kRenderCap - 1, 'a') + "\nb";
  const Marked m = render(page, v);
  EXPECT_TRUE(m.cut);
  // The last kept line is already whole, so nothing is dropped, and the newline comes from the
  // page rather than from the marker.
  EXPECT_EQ(m.text, std::string(kRenderCap - 1, 'a') + "\n[cut]\n");
}

TEST(TemplateCut, AValueThatDoesNotFitCutsTheOutput) {
  MapVars v;
  v.values["long"] = std::string(kValueMax, 'v');
  std::string page = "head\n";
  // Thirty lines of 97 bytes make 2910, well over the capacity, so the cut falls inside the loop's
  // output.
  for (int i = 0; i < 30; ++i) page += "{{long}}\n";
  const Marked m = render(page, v);
  EXPECT_TRUE(m.cut);
  // 20 whole lines of 97 bytes fit after the head; the 21st loses its newline.
  std::string want = "head\n";
  for (int i = 0; i < 20; ++i) want += std::string(kValueMax, 'v') + "\n";
  EXPECT_EQ(m.text, want + "[cut]\n");
}

// Follows one Output through its states. Six bytes fill it without a cut, and empty writes do not
// change that; "g" is the first byte refused. After truncate(2) there is room again, but the cut
// remains and "zz" is ignored. append_beyond_capacity then adds 14 of its 20 characters, up to the
// end of the 16-byte buffer.
TEST(TemplateCut, OutputWritesWhatFitsThenNothing) {
  std::array<std::uint8_t, 16> buf{};
  Output out(buf, 6);
  out.write("abcd");
  EXPECT_FALSE(out.cut());
  out.write("");
  out.write("ef");
  EXPECT_FALSE(out.cut());
  EXPECT_EQ(out.size(), 6u);
  out.write("");
  EXPECT_FALSE(out.cut());
  out.write("g");
  EXPECT_TRUE(out.cut());
  out.truncate(2);
  out.write("zz");
  EXPECT_EQ(std::string(out.bytes().begin(), out.bytes().end()), "ab");
  out.append_beyond_capacity("0123456789ABCDEFGHIJ");
  EXPECT_EQ(out.size(), 16u);
  // A capacity past the buffer is held to the buffer.
  Output small(std::span<std::uint8_t>(buf).first(4), 100);
  EXPECT_EQ(small.capacity(), 4u);
}

// Both lookup paths are covered: {{x}} stands outside a block and goes to get, {{f}} inside the
// loop goes to row_get. The claimed 100000 is lowered to kValueMax before it is used as a length;
// taken as given, it would reach far past the array holding the value.
TEST(TemplateCut, ASourceIsHeldToTheRoomItWasGiven) {
  // A source that fills its buffer but claims more.
  struct Boastful final : Vars {
    std::optional<std::size_t> get(std::string_view, std::span<std::uint8_t> out) const override {
      std::fill(out.begin(), out.end(), 'b');
      return 100000;
    }
    bool truthy(std::string_view) const override { return true; }
    std::optional<std::size_t> rows(std::string_view) const override { return 1; }
    std::optional<std::size_t> row_get(std::string_view, std::size_t, std::string_view field,
                                       std::span<std::uint8_t> out) const override {
      if (field != "f") return std::nullopt;
      std::fill(out.begin(), out.end(), 'r');
      return 100000;
    }
  } v;
  const Marked m = render("{{x}}|{{#each t}}{{f}}{{/each}}", v);
  EXPECT_EQ(m.text, std::string(kValueMax, 'b') + "|" + std::string(kValueMax, 'r'));
  EXPECT_FALSE(m.cut);
}

// ---- values from outside ----

TEST(TemplateEscape, MarkupCharactersAreEscapedAndLineBreaksDropped) {
  struct Case {
    const char* label;
    std::string raw;
    // Size of the output buffer handed to escape_value, in bytes; zero is allowed and yields
    // nothing.
    std::size_t room;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", "hello", 96, "hello"},
      {"backquote and backslash", "a`b\\c", 96, "a\\`b\\\\c"},
      {"CR and LF are dropped", "one\r\ntwo\nthree\r", 96, "onetwothree"},
      {"braces pass", "{{name}}", 96, "{{name}}"},
      {"cut at the room", std::string(200, 'x'), 96, std::string(96, 'x')},
      {"a pair that would be split is left out", std::string(95, 'x') + "`y", 96, std::string(95, 'x')},
      {"a pair that fits exactly", std::string(94, 'x') + "\\y", 96, std::string(94, 'x') + "\\\\"},
      {"dropped breaks take no room", std::string(50, '\n') + std::string(96, 'z'), 96, std::string(96, 'z')},
      {"no room", "abc", 0, ""},
  };
  // The cases around 96 show how a pair is counted: after 94 plain bytes a backslash becomes two
  // and fills the room exactly, while after 95 a backquote does not fit and ends the result there,
  // dropping the y as well. Line breaks are skipped before the room is checked, so 50 of them
  // still leave space for 96 letters.
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out(c.room);
    const std::size_t n = escape_value(bytes(c.raw), out);
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), c.want) << c.label;
  }
}

TEST(TemplateEscape, AnEscapedValueRendersAsText) {
  // A requester's text that looks like a tag stays the text it is.
  MapVars v = sample();
  std::array<std::uint8_t, kValueMax> buf{};
  // Escaping puts a backslash before each backquote and drops the newline, but leaves the braces
  // alone. The inner {{name}} stays text because render_body writes a value straight to the output
  // and goes on after the tag, without scanning what it wrote.
  const std::size_t n = escape_value(bytes("`{{name}}`\n"), buf);
  v.values["field_q"] = std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  const Marked m = render(">{{field_q}}<", v);
  EXPECT_EQ(m.text, ">\\`{{name}}\\`<");
}

// ---- malformed templates ----

TEST(TemplateMalformed, PiecesInAnyOrderRenderWithinBounds) {
  // Tags, half tags and text stuck together at random: whatever comes out
  // stays within the buffer, and a cut output ends with its marker.
  MapVars v = sample();
  v.row_counts["many"] = 300;
  const std::vector<std::string> pieces = {"{{",
                                           "}}",
                                           "{",
                                           "}",
                                           "{{name}}",
                                           "{{#if on}}",
                                           "{{#if off}}",
                                           "{{/if}}",
                                           "{{#unless on}}",
                                           "{{/unless}}",
                                           "{{#each heard}}",
                                           "{{#each many}}",
                                           "{{/each}}",
                                           "{{i}}",
                                           "{{identity}}",
                                           "\n",
                                           " ",
                                           "text",
                                           "#if ",
                                           "/each",
                                           std::string(40, 'w'),
                                           std::string(kValueMax, 'V')};
  // A fixed seed gives the same templates on each run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  const auto next = [&] {
    // The unsigned product wraps modulo 2^32, which is well defined. The low bits of such a
    // generator repeat after short periods, so the shift drops eight of them before the remainder
    // is taken.
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int round = 0; round < 2000; ++round) {
    std::string tmpl;
    // Between 0 and 59 pieces, so the empty template can come up as well.
    const std::size_t n = next() % 60;
    for (std::size_t i = 0; i < n; ++i) tmpl += pieces[next() % pieces.size()];
    const Marked m = render(tmpl, v);
    // The assertions end the test at the first failure and print the template that caused it.
    ASSERT_LE(m.text.size(), kOutputCap) << tmpl;
    if (m.cut) {
      ASSERT_TRUE(m.text.ends_with("[cut]\n")) << tmpl;
    } else {
      ASSERT_LE(m.text.size(), kRenderCap) << tmpl;
    }
  }
}
