// The speech-to-text and AI stand-ins of the tests as one process, for trying meetings by hand
// against a real account server: the speech-to-text double listens on the port given, the AI
// double on a port of its own (both printed). The speech-to-text faults are scripted from
// standard input, one command a line:
//   default {json}   every connection from now on follows this script
//   enqueue {json}   the next connection follows this one
//   clear            forgets the scripts enqueued
//   drop             drops every open connection
//   down / up        an outage: every connection dropped and refused until "up"
//   outage A B       an outage from A to B seconds from now
//   tasks            prints one line per connection so far
//   ai hang / ai ok  the AI double's chat answers never come (until "ai ok") / come at once
// Script members: refuse_status, drop_on_run_task, never_start, start_delay_ms,
// result_delay_ms, finish_delay_ms, drop_after_audio_bytes, fail_after_audio_bytes,
// drop_on_finish, silent_on_finish, echo, timing, repeat_finals, reorder_finals.
//
// With --speech FILE --minutes M it only writes a meeting for the headless microphone and
// exits: numbered sentences at speaking pace (--pace characters a second, 14 unless given;
// one character a byte, so the WAV file's rate is half the pace), each followed by a pause of
// silence (--pause seconds, 0.5 unless given). With --quiet the speaker is quiet: one
// character a sample of that value (at most 127, about -48 dBFS; the stand-in hears the same
// text), so the file's rate is the pace. The sentences are printed, one a line.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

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
  s.repeat_finals = j.value("repeat_finals", false);
  s.reorder_finals = j.value("reorder_finals", false);
  return s;
}

// The topics the spoken sentences go round.
constexpr const char* kTopics[] = {"the launch",   "the budget", "the hiring plan",
                                   "the roadmap",  "the office", "the customer calls",
                                   "the next demo"};

void PutLe(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

int WriteSpeech(const std::string& path, double minutes, double pace, double pause, bool quiet) {
  const int rate = std::max(1, static_cast<int>(quiet ? pace : pace / 2));
  const double bytes_per_second = 2.0 * rate;
  const auto total = static_cast<std::size_t>(minutes * 60 * bytes_per_second);
  const auto pause_bytes = static_cast<std::size_t>(pause * bytes_per_second) / 2 * 2;
  std::string pcm;
  for (int i = 0; pcm.size() < total; ++i) {
    std::string sentence = "Sentence " + std::to_string(i) + " is about " +
                           kTopics[i % (sizeof kTopics / sizeof kTopics[0])] + ".";
    std::cout << sentence << "\n";
    for (char c : sentence + " ") {
      pcm += c;
      if (quiet) pcm += '\0';
    }
    pcm.append(pause_bytes, '\0');
  }
  if (pcm.size() % 2) pcm.push_back('\0');
  std::string wav = "RIFF";
  PutLe(wav, static_cast<std::uint32_t>(pcm.size() + 36), 4);
  wav += "WAVEfmt ";
  PutLe(wav, 16, 4);
  PutLe(wav, 1, 2);
  PutLe(wav, 1, 2);
  PutLe(wav, static_cast<std::uint32_t>(rate), 4);
  PutLe(wav, static_cast<std::uint32_t>(rate * 2), 4);
  PutLe(wav, 2, 2);
  PutLe(wav, 16, 2);
  wav += "data";
  PutLe(wav, static_cast<std::uint32_t>(pcm.size()), 4);
  std::ofstream(path, std::ios::binary) << wav << pcm;
  std::cerr << "rate " << rate << " Hz, " << pcm.size() << " bytes" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  std::string speech;
  double minutes = 20, pace = 14, pause = 0.5;
  bool quiet = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--quiet") quiet = true;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--stt-port") port = static_cast<unsigned short>(std::stoi(argv[i + 1]));
    if (arg == "--speech") speech = argv[i + 1];
    if (arg == "--minutes") minutes = std::stod(argv[i + 1]);
    if (arg == "--pace") pace = std::stod(argv[i + 1]);
    if (arg == "--pause") pause = std::stod(argv[i + 1]);
  }
  if (!speech.empty()) return WriteSpeech(speech, minutes, pace, pause, quiet);
  engram::testing::FakeSttServer stt(false, "localhost", port);
  engram::testing::FakeAiServer ai;
  const auto kSummary = engram::testing::FakeAiServer::Chat(
      "Topic: Stand-in meeting\n## Summary\n- what was said\n## todo\n- None");
  ai.SetDefaultChat(kSummary);
  std::cout << "STT " << stt.Url() << "\nAI " << ai.BaseUrl() << std::endl;
  std::vector<std::jthread> outages;  // stopped and joined before the servers go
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
      } else if (command == "ai") {
        ai.SetDefaultChat(rest == "hang" ? engram::testing::FakeAiServer::Hang() : kSummary);
        std::cout << "ai " << rest << std::endl;
      } else if (command == "down" || command == "up") {
        stt.SetDown(command == "down");
        std::cout << "service " << command << std::endl;
      } else if (command == "outage") {
        std::istringstream in(rest);
        double from = 0, to = 0;
        in >> from >> to;
        outages.emplace_back([&stt, from, to](std::stop_token stop) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          const auto began = std::chrono::steady_clock::now();
          auto at = [&](double s) {
            return began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(s));
          };
          if (cv.wait_until(lock, stop, at(from), [] { return false; }) || stop.stop_requested())
            return;
          stt.SetDown(true);
          std::cout << "service down" << std::endl;
          if (cv.wait_until(lock, stop, at(to), [] { return false; }) || stop.stop_requested())
            return;
          stt.SetDown(false);
          std::cout << "service up" << std::endl;
        });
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
