// The mailbox: envelopes from the air taken in, stored and refused, the
// command words of a sender, and the answers written over whatever the
// node's mailbox holds and over a mailbox of raw entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "fuzz_input.hpp"
#include "node_fixture.hpp"
#include "orvane_node/mailbox.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace on = orvane_node;
  orvane_fuzz::NodeFixture f;
  on::Node& n = f.node();
  // Entries the node would never store, as a reader's list and read
  // answers must still take them.
  on::Mailbox raw;
  orvane_fuzz::Input in(data, size);
  while (!in.empty()) {
    switch (in.byte() % 5) {
      case 0: (void)n.accept_opportunistic_vesk(in.chunk(true)); break;
      case 1: {
        const auto env = in.chunk(true);
        const std::uint8_t b = in.byte();
        (void)raw.store(env, on::MailFlags{(b & 1) != 0, (b & 2) != 0, (b & 4) != 0}, std::nullopt);
        break;
      }
      case 2: {
        const auto title = in.chunk();
        const auto content = in.chunk(true);
        const auto text = on::mbox::command_text(title, content);
        if (on::mbox::is_command(text)) (void)on::mbox::parse_command(text);
        break;
      }
      case 3: {
        on::mbox::PendingAnswer a;
        a.kind = static_cast<on::mbox::Kind>(in.byte() % 9);
        a.flag = (in.byte() & 1) != 0;
        a.n = in.u16();
        a.part = in.u16();
        const std::size_t room = in.byte() * 2u;
        const on::Mailbox* boxes[] = {&n.mailbox(), &raw};
        for (const on::Mailbox* box : boxes) {
          on::mbox::Answer out(room);
          on::mbox::write_answer(a, on::mbox::AnswerContext{*box, n.mailbox_rules()}, out);
          if (out.size() > out.room()) std::abort();
        }
        break;
      }
      default: {
        std::uint64_t s = 0;
        for (int i = 0; i < 8; ++i) s = s << 8 | in.byte();
        const on::mbox::Utc t = on::mbox::utc(s);
        if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59)
          std::abort();
        break;
      }
    }
  }
  f.poll(250);
  return 0;
}
