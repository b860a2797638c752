/*
 * Connects a window to the process's recording host: state texts flow out through post, commands
 * flow in through HandleCommand, and the subscription lasts as long as the returned object.
 */
#include "shell/recording_wiring.h"

#include "meeting/recording_host.h"

namespace engram {
namespace {

class WindowRecording final : public RecordingCommands {
 public:
  WindowRecording(std::shared_ptr<RecordingHost> host, std::function<void(const std::string&)> post)
      : host_(std::move(host)), subscription_(host_->AddStateListener(std::move(post))) {}
  ~WindowRecording() override { host_->RemoveStateListener(subscription_); }
  void HandleCommand(const std::string& command) override { host_->HandleCommand(command); }

 private:
  // Must stay declared before subscription_, whose initializer calls through it; the host
  // parameter has been moved from by then.
  std::shared_ptr<RecordingHost> host_;
  SubscriptionId subscription_;
};

}  // namespace

RecordingHostFactory WindowRecordingFactory() {
  return
      [](std::function<void(const std::string& json)> post) -> std::shared_ptr<RecordingCommands> {
        auto host = RecordingHost::Process();
        auto window = std::make_shared<WindowRecording>(host, std::move(post));
        // The window shows the current state at once, not only after the next change.
        host->Push();
        return window;
      };
}

}  // namespace engram
