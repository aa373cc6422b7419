// Mailbox commands as their senders write them, and the texts that answer
// them.

#include <algorithm>

#include "orvane_node/mailbox.hpp"
#include "orvane_vesk/envelope.hpp"

namespace orvane_node::mbox {

namespace {

// Kept free at the end of a part or a list for the line that says how to
// ask for the rest.
constexpr std::size_t kMoreReserve = 28;
// Counted in bytes of the title or content before line breaks become spaces; char_cut may stop a
// little earlier to keep a character whole.
constexpr std::size_t kListTitleMax = 24;
constexpr std::size_t kReadTextMax = kMailMax;
// Far more than a message of 448 bytes can need, even at one byte a part.
constexpr std::uint32_t kMaxParts = 512;

// ASCII whitespace only, whatever the locale. A vertical tab does not separate words here.
bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_continuation(std::uint8_t c) { return (c & 0xC0) == 0x80; }

// The result is a view into s, empty when s is blank, so the caller's bytes must outlive it.
std::span<const std::uint8_t> trim(std::span<const std::uint8_t> s) {
  while (!s.empty() && is_space(s.front())) s = s.subspan(1);
  while (!s.empty() && is_space(s.back())) s = s.first(s.size() - 1);
  return s;
}

// The longest prefix of s of at most max bytes that does not stop before a
// continuation byte.
std::size_t char_cut(std::span<const std::uint8_t> s, std::size_t max) {
  // This return also keeps s[n] below in range, because past it max is less than s.size().
  if (s.size() <= max) return s.size();
  // With the bytes C3 A9 and max 1, s[1] is A9, a continuation byte, so n falls to 0 and the
  // character is left out whole.
  std::size_t n = max;
  while (n > 0 && is_continuation(s[n])) --n;
  return n;
}

bool word_is(std::span<const std::uint8_t> w, std::string_view s) {
  return w.size() == s.size() && std::equal(w.begin(), w.end(), s.begin(), [](std::uint8_t a, char b) {
           return a == static_cast<std::uint8_t>(b);
         });
}

// 1 to 5 decimal digits, at most 65535.
std::optional<std::uint16_t> number(std::span<const std::uint8_t> w) {
  // Five digits hold v at 99999 or less, so the sum below cannot overflow. Leading zeros count as
  // digits: "00007" is 7, but "000007" is refused.
  if (w.empty() || w.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (std::uint8_t c : w) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  // Without this check 65536 would wrap to 0 in the cast and name a different entry.
  if (v > UINT16_MAX) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// The first four words, split on whitespace.
struct Words {
  // Views into the text given to split, valid only as long as that text is. Slots from n on stay
  // empty.
  std::array<std::span<const std::uint8_t>, 4> w{};
  std::size_t n = 0;
};
Words split(std::span<const std::uint8_t> s) {
  Words out;
  std::size_t i = 0;
  while (i < s.size() && out.n < out.w.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    // Trailing whitespace leaves start at the end of s with no word behind it, which must not be
    // counted.
    if (i > start) out.w[out.n++] = s.subspan(start, i - start);
  }
  return out;
}

// Values other than 0 and 2 are shown as the admin list, here and in read_rule_name.
std::string_view write_rule_name(std::uint8_t r) {
  return r == 0 ? "public" : r == 2 ? "write list" : "admin list";
}
std::string_view read_rule_name(std::uint8_t r) {
  return r == 0 ? "public" : r == 2 ? "read list" : "admin list";
}

void write_status(const AnswerContext& ctx, Answer& out) {
  out.num(ctx.mailbox.count())
      .put(" of ")
      .num(Mailbox::kCapacity)
      .put(" held (")
      .num(ctx.mailbox.kept_by_host_count())
      .put(" kept by a host), ")
      .num(ctx.mailbox.refused())
      .put(" refused. Write: ")
      .put(write_rule_name(ctx.rules.write_rule()))
      .put(". Read: ")
      .put(read_rule_name(ctx.rules.read_rule()))
      .put(".");
}

// Pages by serial number, not by position: the closing line names the first entry that did not
// fit, and sending it back as from resumes there. That works as long as the mailbox hands out its
// entries in rising serial order.
void write_list(std::uint16_t from, const AnswerContext& ctx, Answer& out) {
  out.num(ctx.mailbox.count()).put(" of ").num(Mailbox::kCapacity).put(" held");
  for (std::size_t p = 0; p < ctx.mailbox.count(); ++p) {
    const MailEntry& e = *ctx.mailbox.at(p);
    if (e.serial < from) continue;
    // Built apart from out, so its full size is known before any of it is written and an entry
    // appears whole or not at all.
    Answer line;
    const Hash16 src = e.source();
    line.put("\n#").num(e.serial).put(" ").hex(std::span<const std::uint8_t>(src).first(4));
    // A question mark right after the source means the signature was not checked.
    line.put(e.signature_checked ? " " : "? ").num(e.len).put("B");
    // An entry too short for the envelope head, or whose payload does not parse, is still listed
    // with its size, so its number can be used in other commands.
    if (e.len >= kEnvelopeHead) {
      if (const auto pl = orvane_vesk::parse_payload(e.envelope().subspan(kEnvelopeHead)); pl.ok()) {
        const std::span<const std::uint8_t> text = pl->title.empty() ? pl->content : pl->title;
        std::span<const std::uint8_t> head = text.first(char_cut(text, kListTitleMax));
        line.put(":");
        // Each line break becomes a space, since an entry must stay on one line: a title of "a", a
        // break and "b" gives ": a b".
        while (true) {
          const auto nl = std::find(head.begin(), head.end(), '\n');
          line.put(" ").bytes(head.first(static_cast<std::size_t>(nl - head.begin())));
          if (nl == head.end()) break;
          head = head.subspan(static_cast<std::size_t>(nl - head.begin()) + 1);
        }
      }
    }
    // The reserve is demanded for the last entry too. It covers the closing line: 17 bytes of text
    // and a five-digit serial make 22 of the 28.
    if (out.left() < line.size() + kMoreReserve) {
      out.put("\nmore: mbox list ").num(e.serial);
      return;
    }
    out.bytes(line.view());
  }
}

// No state is kept between requests: each call cuts the text again from part 1 until it reaches
// the part asked for. Part borders therefore move if the room in out differs from one request to
// the next.
void write_read(std::uint16_t n, std::uint16_t part, const AnswerContext& ctx, Answer& out) {
  const auto pos = ctx.mailbox.find_serial(n);
  if (!pos) {
    out.put("no #").num(n).put(" here");
    return;
  }
  const MailEntry& e = *ctx.mailbox.at(*pos);
  // An entry shorter than the head gets an error of the same type as a failed parse, so the
  // subspan is never taken past the end and one branch below answers both.
  const auto pl = e.len >= kEnvelopeHead
                      ? orvane_vesk::parse_payload(e.envelope().subspan(kEnvelopeHead))
                      : orvane_vesk::Result<orvane_vesk::VeskPayload>(orvane_vesk::VeskError::Truncated);
  if (!pl.ok()) {
    out.put("#").num(n).put(" cannot be read");
    return;
  }
  std::array<std::uint8_t, kReadTextMax> text_buf{};
  std::size_t text_len = 0;
  // Clips to the space left in text_buf, so title, line break and content together cannot overrun
  // it.
  const auto append = [&](std::span<const std::uint8_t> s) {
    const std::size_t k = std::min(s.size(), text_buf.size() - text_len);
    std::copy_n(s.begin(), k, text_buf.begin() + static_cast<std::ptrdiff_t>(text_len));
    text_len += k;
  };
  append(pl->title);
  if (!pl->title.empty())
    append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("\n"), 1));
  append(pl->content);
  const std::span<const std::uint8_t> text(text_buf.data(), text_len);

  // Part 1 has a longer header than the others, so the room for text must be worked out anew for
  // each part.
  const auto header = [&](std::uint32_t p) {
    Answer h;
    if (p == 1) {
      const Hash16 src = e.source();
      // A timestamp that cannot be read is shown as second 0, which prints as 1970-01-01 00:00.
      const Utc t = utc(orvane_vesk::timestamp_seconds(pl->timestamp).value_or(0));
      h.put("#").num(n).put(" from ").hex(src).put(", ");
      h.num(t.year).put("-").two(t.month).put("-").two(t.day).put(" ").two(t.hour).put(":").two(t.minute);
      h.put(e.signature_checked ? " UTC, signature checked\n" : " UTC, signature NOT checked\n");
    } else {
      h.put("#").num(n).put(" part ").num(p).put("\n");
    }
    return h;
  };

  std::size_t at = 0;
  for (std::uint32_t p = 1; p <= kMaxParts; ++p) {
    const Answer h = header(p);
    // The comparison guards the unsigned subtraction against wrapping. A room of 200 and a header
    // of 20 leave 200 - 20 - 28 = 152 bytes of text.
    const std::size_t room = out.room() > h.size() + kMoreReserve ? out.room() - h.size() - kMoreReserve : 0;
    const std::size_t take = char_cut(text.subspan(at), room);
    // Not even one character fits, so at would stop advancing. An empty text also takes 0 but
    // passes, and part 1 is then the header alone.
    if (take == 0 && at < text.size()) {
      out.put("#").num(n).put(" does not fit this link");
      return;
    }
    if (p == part) {
      out.bytes(h.view()).bytes(text.subspan(at, take));
      if (at + take < text.size()) out.put("\nmore: mbox read ").num(n).put(" ").num(p + 1);
      return;
    }
    at += take;
    // The text ended before the part asked for, so p is now the true number of parts.
    if (at >= text.size()) {
      out.put("#").num(n).put(" has ").num(p).put(" part(s)");
      return;
    }
  }
}

}  // namespace

// The title counts only when the content is blank; the two are never joined.
std::span<const std::uint8_t> command_text(std::span<const std::uint8_t> title,
                                           std::span<const std::uint8_t> content) {
  const auto c = trim(content);
  return c.empty() ? trim(title) : c;
}

// Only this first word ignores case. Leading whitespace is not skipped, so the text should come
// from command_text.
bool is_command(std::span<const std::uint8_t> text) {
  if (text.size() < 4) return false;
  static constexpr std::string_view kWord = "mbox";
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint8_t c = text[i];
    const std::uint8_t lower = (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 32) : c;
    if (lower != static_cast<std::uint8_t>(kWord[i])) return false;
  }
  // The word must end here: "mbox list" is a command, "mboxes" is not.
  return text.size() == 4 || is_space(text[4]);
}

Command parse_command(std::span<const std::uint8_t> text) {
  // Skips the first four bytes without looking at them, which relies on is_command having accepted
  // the text. The verbs are matched with their case, so "mbox LIST" gets the default Command.
  const Words w = split(text.subspan(std::min<std::size_t>(4, text.size())));
  Command c;
  if (w.n == 0) return c;
  const auto arg = [&](std::size_t i) { return i < w.n ? number(w.w[i]) : std::nullopt; };
  if (word_is(w.w[0], "status")) {
    c.verb = Command::Verb::Status;
  } else if (word_is(w.w[0], "list")) {
    c.verb = Command::Verb::List;
    // A missing or unusable start becomes 0, which lists from the first entry.
    c.n = arg(1).value_or(0);
  } else if (word_is(w.w[0], "read")) {
    const auto n = arg(1);
    // Covers a missing number as well as a bad one such as 70000.
    if (!n) {
      c.verb = Command::Verb::ReadWhich;
      return c;
    }
    c.verb = Command::Verb::Read;
    c.n = *n;
    const auto part = arg(2);
    // Parts count from 1, so 0 or an unreadable part means the first.
    c.part = (part && *part != 0) ? *part : 1;
  } else if (word_is(w.w[0], "delete")) {
    // Without a valid number the default Command stands, so a mistyped delete removes nothing.
    if (const auto n = arg(1)) {
      c.verb = Command::Verb::Delete;
      c.n = *n;
    }
  } else if (word_is(w.w[0], "clear")) {
    c.verb = Command::Verb::Clear;
  }
  return c;
}

Answer& Answer::put(std::string_view text) {
  return bytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Answer& Answer::bytes(std::span<const std::uint8_t> raw) {
  // May copy less than the space left: with one byte free, a two-byte character is left out
  // entirely.
  const std::size_t k = char_cut(raw, left());
  std::copy_n(raw.begin(), k, buf_.begin() + static_cast<std::ptrdiff_t>(len_));
  len_ += k;
  // Once a piece was cut nothing later may follow it.
  if (k < raw.size()) room_ = len_;
  return *this;
}

Answer& Answer::num(std::uint64_t v) {
  // The largest 64-bit value has 20 digits.
  std::array<char, 20> d{};
  std::size_t n = 0;
  // Digits come out lowest first and are reversed below. The body runs once even for 0, which must
  // print as "0".
  do {
    d[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  std::reverse(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
  return put(std::string_view(d.data(), n));
}

Answer& Answer::two(std::uint64_t v) {
  if (v < 10) put("0");
  return num(v);
}

Answer& Answer::hex(std::span<const std::uint8_t> raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::uint8_t b : raw) {
    const char pair[2] = {kDigits[b >> 4], kDigits[b & 0x0F]};
    // Checked for the whole pair, so a byte is never shown as one digit. Lowering room_ closes the
    // answer, as in bytes.
    if (left() < 2) {
      room_ = len_;
      break;
    }
    put(std::string_view(pair, 2));
  }
  return *this;
}

Utc utc(std::uint64_t seconds) {
  // Days since 1970 to the civil date, on eras of 400 years (146097 days)
  // counted from March, so the leap day falls at the end of a year.
  const std::uint64_t days = seconds / 86'400;
  const std::uint64_t rem = seconds % 86'400;
  // Moves day 0 from 1970-01-01 to the first of March of year 0. For second 0, z is 719468, era 4
  // and doe 135080.
  const std::uint64_t z = days + 719'468;
  const std::uint64_t era = z / 146'097;
  const std::uint64_t doe = z - era * 146'097;
  // Takes out the leap days before dividing by 365: (135080 - 92 + 3 - 0) / 365 gives year 369 of
  // the era, and doy then becomes 306.
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Five months from March on span 153 days. Day 306 gives mp 10, which is January, and day 1.
  const std::uint64_t mp = (5 * doy + 2) / 153;
  Utc t;
  t.day = static_cast<std::uint8_t>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<std::uint8_t>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March year before, so they need one more: 369 + 1600 + 1 =
  // 1970.
  t.year = yoe + era * 400 + (t.month <= 2 ? 1 : 0);
  t.hour = static_cast<std::uint8_t>(rem / 3600);
  t.minute = static_cast<std::uint8_t>(rem % 3600 / 60);
  return t;
}

// Only words the outcome; deletions and refusals were decided before. The flag changes meaning
// with the kind: delete rights for Help, an entry found for Delete, and a message time too far
// off, not an unset clock, for Refused.
void write_answer(const PendingAnswer& a, const AnswerContext& ctx, Answer& out) {
  switch (a.kind) {
    case Kind::Help:
      out.put("mbox status | list [from] | read N [part]");
      if (a.flag) out.put(" | delete N | clear");
      return;
    case Kind::Status: write_status(ctx, out); return;
    case Kind::List: write_list(a.n, ctx, out); return;
    case Kind::Read: write_read(a.n, a.part, ctx, out); return;
    case Kind::ReadWhich: out.put("read which? mbox read N"); return;
    case Kind::Delete:
      if (a.flag) {
        out.put("deleted #").num(a.n);
      } else {
        out.put("no #").num(a.n).put(" here");
      }
      return;
    case Kind::Clear: out.put("deleted all ").num(a.n); return;
    case Kind::AdminOnly: out.put("only the admin list may delete"); return;
    case Kind::Refused:
      if (a.flag) {
        out.put("refused: written more than ").num(10).put(" minutes from the node's time");
      } else {
        out.put("refused: clear needs the node's clock set");
      }
      return;
  }
}

}  // namespace orvane_node::mbox
