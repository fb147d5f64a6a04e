// The value rule of the web answers, as a budget that one answer draws from.
//
// A reader makes a tree node of every array, object and value of a JSON text, at up to a few
// hundred bytes each, so a text answer may hold one such value per kBytesPerAnswerValue bytes of
// the byte cap of its kind (QVConn::answerLimitOf). The transport draws the answer's body; a step
// that parses a JSON text carried inside the answer (a timeline sample's "Attributes", the
// inflated "CompressedRoutePoints") draws that text from a budget of the same answer before it
// parses it, so that inner texts, however many, cannot add up past the cap.
//
// The answers that one job keeps between its steps (each route's points) draw from one more
// budget, the job's, that they share: an answer's budget made on it counts every value in both,
// so that however many answers a job fetches, what it keeps together stays within what one
// answer may hold.
//
// Values are counted outside strings: the opening brackets and the commas of a text, plus one
// for the text itself. Counting stops once the budget (or the one it shares) is spent.
//
// Threading: one budget serves one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Vivoda
{

class AnswerValueBudget
{
  public:
    static constexpr std::uint64_t kBytesPerAnswerValue = 16;

    // `answerLimit`: the byte cap of the answer's kind; `answer`: the answer as the refusal's log
    // line names it (its URL with the secrets masked, or its path).
    AnswerValueBudget(std::uint64_t answerLimit, std::string answer);
    // The same, for an answer that the job keeps: what it draws is drawn from `shared` as well,
    // which must outlive this budget and serve no other draw meanwhile.
    AnswerValueBudget(std::uint64_t answerLimit, std::string answer, AnswerValueBudget& shared);

    // The most values the answer may hold.
    std::uint64_t limit() const { return mLimit; }
    // Draws the values of one whole JSON text; false once the answer holds more than limit().
    bool draw(std::string_view text);
    // The same for a text that arrives in pieces: beginText(), then add() for every piece in order.
    void beginText();
    bool add(std::string_view piece);
    bool spent() const { return mCount > mLimit || (mShared && mShared->mCount > mShared->mLimit); }

    // Writes the refusal's ERROR line ("Vivoda: answer of <answer> refused: more than N values")
    // and returns its text, "answer holds more than N values"; N is the limit of the shared budget
    // when that one was spent.
    std::string refuse() const;

  private:
    std::uint64_t mLimit;
    std::uint64_t mCount = 0;
    AnswerValueBudget* mShared = nullptr;
    bool mInString = false;
    bool mEscaped = false;
    std::string mAnswer;
};

} // namespace Vivoda
