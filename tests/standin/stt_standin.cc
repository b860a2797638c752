// The speech-to-text and AI stand-ins of the tests as one process, for trying meetings by hand
// against a real account server: the speech-to-text double listens on the port given, the AI
// double on a port of its own (both printed). The speech-to-text faults are scripted from
// standard input, one command a line:
//   default {json}   every connection from now on follows this script
//   enqueue {json}   the next connection follows this one
//   clear            forgets the scripts enqueued
//   drop             drops every open connection
//   tasks            prints one line per connection so far
// Script members: refuse_status, drop_on_run_task, never_start, start_delay_ms,
// result_delay_ms, finish_delay_ms, drop_after_audio_bytes, fail_after_audio_bytes,
// drop_on_finish, silent_on_finish, echo, timing.

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "doubles/fake_ai_server.h"
#include "doubles/fake_stt_server.h"

namespace {

using engram::testing::SttScript;

SttScript ScriptFrom(const nlohmann::json& j) {
  SttScript s;
  auto ms = [&](const char* key) { return std::chrono::milliseconds(j.value(key, 0)); };
  s.refuse_status = j.value("refuse_status", 0);
  s.drop_on_run_task = j.value("drop_on_run_task", false);
  s.never_start = j.value("never_start", false);
  s.start_delay = ms("start_delay_ms");
  s.result_delay = ms("result_delay_ms");
  s.finish_delay = ms("finish_delay_ms");
  s.drop_after_audio_bytes = j.value("drop_after_audio_bytes", std::size_t{0});
  s.fail_after_audio_bytes = j.value("fail_after_audio_bytes", std::size_t{0});
  s.drop_on_finish = j.value("drop_on_finish", false);
  s.silent_on_finish = j.value("silent_on_finish", false);
  s.echo = j.value("echo", true);
  s.timing = j.value("timing", true);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--stt-port")
      port = static_cast<unsigned short>(std::stoi(argv[i + 1]));
  engram::testing::FakeSttServer stt(false, "localhost", port);
  engram::testing::FakeAiServer ai;
  ai.SetDefaultChat(engram::testing::FakeAiServer::Chat(
      "Topic: Stand-in meeting\n## Summary\n- what was said\n## todo\n- None"));
  std::cout << "STT " << stt.Url() << "\nAI " << ai.BaseUrl() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto space = line.find(' ');
    std::string command = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    try {
      if (command == "default") {
        stt.SetDefault(ScriptFrom(nlohmann::json::parse(rest)));
      } else if (command == "enqueue") {
        stt.Enqueue(ScriptFrom(nlohmann::json::parse(rest)));
      } else if (command == "clear") {
        stt.ClearQueue();
      } else if (command == "drop") {
        stt.DropAll();
      } else if (command == "tasks") {
        auto tasks = stt.Tasks();
        for (std::size_t i = 0; i < tasks.size(); ++i) {
          auto run = nlohmann::json::parse(tasks[i].run_task.empty() ? "{}" : tasks[i].run_task);
          std::cout << i << " "
                    << run.value("/payload/parameters/format"_json_pointer, std::string("-"))
                    << " audio " << tasks[i].audio.size() << (tasks[i].ended ? " ended" : " open")
                    << "\n";
        }
        std::cout << "tasks " << tasks.size() << std::endl;
      } else if (!command.empty()) {
        std::cout << "unknown command: " << command << std::endl;
      }
    } catch (const std::exception& e) {
      std::cout << "bad command: " << e.what() << std::endl;
    }
  }
  return 0;
}
