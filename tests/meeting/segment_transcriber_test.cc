#include "meeting/segment_transcriber.h"

#include "meeting/api_speech_to_text_service.h"
#include "stt_fixture.h"
#include "wav_fixtures.h"

namespace engram::testing {
namespace {

using namespace std::chrono_literals;

class SentenceCarry : public SttFixture {
 protected:
  // Transcribes the text cut into pieces of `piece` bytes, as a recording's segments are.
  std::vector<std::string> Transcribe(const std::string& said, std::size_t piece,
                                      std::int64_t longest_carry, bool quiet = false) {
    auto o = FastOptions();
    o.sample_rate = 100;  // 200 bytes a second: no piece is too short to be heard
    SegmentTranscriber t(std::make_shared<ApiSpeechToTextService>(config_, "", o), o.sample_rate,
                         "", longest_carry, 20ms);
    std::vector<std::string> out;
    const std::string audio = quiet ? QuietPcm(said) : said;
    for (std::size_t at = 0; at < audio.size(); at += piece) {
      auto r =
          t.Transcribe(std::string_view(audio).substr(at, piece), static_cast<std::int64_t>(at),
                       at + piece >= audio.size(), CancellationToken::None());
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
  // Nor does audio pile up behind one pause that is never followed by another.
  const std::size_t before = stt_.TaskCount();
  Transcribe("Said first. " + std::string(20, '\0') + endless + ".", 200, 300);
  auto tasks = stt_.Tasks();
  for (std::size_t i = before; i < tasks.size(); ++i)
    EXPECT_LE(tasks[i].audio.size(), 44u + 300u + 200u) << i;
}

// A service that gives no times, and a speaker loud or quiet: pieces are cut in the pauses the
// audio itself holds, so no word is cut and no short piece is lost.
TEST_F(SentenceCarry, WithoutTheServicesTimesPiecesAreCutAtAPause) {
  SttScript untimed;
  untimed.timing = false;
  stt_.SetDefault(untimed);
  std::vector<std::string> sentences;
  std::string said;
  for (int i = 0; i < 12; ++i) {
    sentences.push_back("Sentence " + std::to_string(i) + " is about the pricing of the launch.");
    said += sentences.back() + " " + std::string(20, '\0');  // a pause of a tenth of a second
  }
  for (bool quiet : {false, true})
    for (std::size_t piece : {130u, 170u, 202u}) {
      SCOPED_TRACE(std::string(quiet ? "quiet" : "loud") + ", pieces of " + std::to_string(piece));
      EXPECT_EQ(Transcribe(said, quiet ? 2 * piece : piece, 1000, quiet), sentences);
    }
}

}  // namespace
}  // namespace engram::testing
