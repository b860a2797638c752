#include "meeting/segment_transcriber.h"

#include "meeting/api_speech_to_text_service.h"
#include "stt_fixture.h"

namespace engram::testing {
namespace {

using namespace std::chrono_literals;

class SentenceCarry : public SttFixture {
 protected:
  // Transcribes the text cut into pieces of `piece` bytes, as a recording's segments are.
  std::vector<std::string> Transcribe(const std::string& said, std::size_t piece,
                                      std::int64_t longest_carry) {
    auto o = FastOptions();
    o.sample_rate = 100;  // 200 bytes a second: no piece is too short to be heard
    SegmentTranscriber t(std::make_shared<ApiSpeechToTextService>(config_, "", o), o.sample_rate,
                         "", longest_carry, 20ms);
    std::vector<std::string> out;
    for (std::size_t at = 0; at < said.size(); at += piece) {
      auto r = t.Transcribe(std::string_view(said).substr(at, piece), static_cast<std::int64_t>(at),
                            at + piece >= said.size(), CancellationToken::None());
      for (auto& s : r.sentences) out.push_back(s.text);
    }
    return out;
  }
};

// Pieces cut mid-word: the sentence a cut falls in goes whole into the next piece.
TEST_F(SentenceCarry, NoWordIsCutWherePiecesMeet) {
  const std::vector<std::string> sentences = {
      "The first sentence of the meeting is said before any cut and stays whole.",
      "The second one is long enough to run across the cut between two pieces of audio.",
      "And a third one comes after it, with a few more words to say about the plan."};
  std::string said;
  for (const auto& s : sentences) said += s + " ";
  for (std::size_t piece : {130u, 170u, 1000u})
    EXPECT_EQ(Transcribe(said, piece, 1000), sentences) << piece;
  // A sentence longer than the longest carry is taken as it was heard.
  const std::string endless(600, 'a');
  auto heard = Transcribe(endless + ".", 200, 300);
  ASSERT_FALSE(heard.empty());
  EXPECT_LT(heard[0].size(), endless.size());
}

}  // namespace
}  // namespace engram::testing
