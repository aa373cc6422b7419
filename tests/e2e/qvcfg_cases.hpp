#pragma once

// The real qvcfg run against one pondra node over its socket door, and
// tables of runs checked on their whole output and exit status.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <string>
#include <vector>

#include "pondra_harness.hpp"

namespace orvane_e2e {

// One qvcfg run: the words after PORT, and what it must end with.
struct ToolCase {
  std::string sub;
  std::vector<std::string> words;
  int status = 0;
  std::vector<std::string> out;
  std::string err;  // standard error, without its last line end
};

class ToolOnOneNode : public PondraTest {
 protected:
  void start() {
    if (dir_.empty()) dir_ = node_dir("node");
    Options o = node(1, dir_);
    o.env["PONDRA_DOOR"] = "unix";
    node_ = &start_node(o);
  }

  std::string port() const { return (dir_ / "kiss").string(); }

  // Standard input is closed at once.
  // The settings given replace the tool's defaults here.
  Ran qvcfg(const std::string& sub, const std::vector<std::string>& words,
            const std::map<std::string, std::string>& settings = {}) {
    Options o;
    o.program = qvcfg_path();
    o.args = {sub, port()};
    o.args.insert(o.args.end(), words.begin(), words.end());
    // Replies may be slow on a loaded machine; no case here is about the
    // tool giving up on a reply.
    o.env["QVCFG_TIMEOUT_MS"] = "20000";
    for (const auto& [name, value] : settings) o.env[name] = value;
    auto r = run(std::move(o));
    return r ? *r : Ran{};
  }

  void check(const std::vector<ToolCase>& cases) {
    for (const ToolCase& c : cases) {
      const std::string what = fmt::format("qvcfg {} PORT {}", c.sub, fmt::join(c.words, " "));
      const Ran r = qvcfg(c.sub, c.words);
      EXPECT_TRUE(r.exit.ok(c.status)) << what << "\n" << describe(r) << "\n" << node_->transcript();
      EXPECT_EQ(r.out, c.out) << what;
      EXPECT_EQ(r.err, c.err.empty() ? c.err : c.err + "\n") << what;
    }
  }

  fs::path dir_;
  Pondra* node_ = nullptr;
};

}  // namespace orvane_e2e
