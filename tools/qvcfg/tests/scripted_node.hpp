#pragma once

// A fake node scripted per command code, and the tool run against it.

#include <filesystem>
#include <map>
#include <memory>

#include "fake_node.hpp"

namespace testing_support {

using Handler = std::function<Reply(const Bytes&)>;

// Answers each command with its handler; the rest goes unanswered.
inline FakeNode::Script serve(std::map<std::uint8_t, Handler> handlers) {
  auto hs = std::make_shared<std::map<std::uint8_t, Handler>>(std::move(handlers));
  return FakeNode::greeting_then([hs](const Frame& f) {
    auto it = hs->find(f.cmd);
    return it == hs->end() ? silence() : it->second(f.data);
  });
}

inline Handler always(std::uint8_t cmd, Bytes reply) {
  return [cmd, reply](const Bytes&) { return answer(cmd, reply); };
}

inline Handler refusing(std::uint8_t code) {
  return [code](const Bytes&) { return refuse(code); };
}

inline Outcome tool(const std::string& sub, const FakeNode& node, std::vector<std::string> words = {}) {
  words.insert(words.begin(), {sub, node.path()});
  return run_tool(words);
}

// The commands after the greeting, as (code, payload).
inline std::vector<std::pair<std::uint8_t, Bytes>> sent(const FakeNode& node) {
  std::vector<std::pair<std::uint8_t, Bytes>> out;
  for (const auto& f : node.commands()) out.emplace_back(f.cmd, f.data);
  return out;
}

// A file in a fresh directory, removed with it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qvcfg-files-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return dir_; }
  std::string file(const std::string& name, const Bytes& content) const {
    const std::string p = dir_ + "/" + name;
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (!content.empty()) std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    return p;
  }

 private:
  std::string dir_;
};

}  // namespace testing_support
