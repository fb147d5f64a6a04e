/*
 * Counts the values of JSON texts against a cap of one value per kBytesPerAnswerValue bytes. Each
 * text is scanned once, with a small string and escape state so that brackets and commas inside
 * strings are skipped. A budget built on a shared one also adds every count to that one.
 */
#include "REST/AnswerValueBudget.h"

#include <algorithm>
#include <utility>

#include "Common/debug.h"

namespace Vivoda
{

// A byte cap of 1048576 gives 65536 values. A cap under 16 bytes gives 0, so even the one value
// that beginText() counts for the text spends the budget.
AnswerValueBudget::AnswerValueBudget(std::uint64_t answerLimit, std::string answer)
    : mLimit(answerLimit / kBytesPerAnswerValue), mAnswer(std::move(answer))
{
}

AnswerValueBudget::AnswerValueBudget(std::uint64_t answerLimit, std::string answer, AnswerValueBudget& shared)
    : AnswerValueBudget(answerLimit, std::move(answer))
{
    mShared = &shared;
}

bool AnswerValueBudget::draw(std::string_view text)
{
    beginText();
    return add(text);
}

void AnswerValueBudget::beginText()
{
    ++mCount;
    if (mShared)
        ++mShared->mCount;
    mInString = false;
    mEscaped = false;
}

bool AnswerValueBudget::add(std::string_view piece)
{
    if (spent())
        return false;
    const std::uint64_t start = mCount;
    // Counting stops past this count: past the limit, or past what the shared budget has left.
    const std::uint64_t stop =
        mShared ? std::min(mLimit, mCount + (mShared->mLimit - mShared->mCount)) : mLimit;
    // Counting halts one past stop, so spent() sees the overflow. Example: own limit 10, count 3
    // and shared 95 of 100 give stop 8; counting halts at 9, and the shared count becomes 101.
    for (std::size_t i = 0; i < piece.size() && mCount <= stop; ++i) {
        const char c = piece[i];
        if (mEscaped)
            mEscaped = false;
        else if (mInString) {
            if (c == '\\')
                mEscaped = true;
            else if (c == '"')
                mInString = false;
        } else if (c == '"') {
            mInString = true;
        } else if (c == '[' || c == '{' || c == ',') {
            ++mCount;
        }
    }
    if (mShared)
        mShared->mCount += mCount - start;
    return !spent();
}

std::string AnswerValueBudget::refuse() const
{
    // The own limit is named when this budget overflowed itself or stands alone; otherwise the
    // shared one ran out first.
    const std::uint64_t limit = mCount > mLimit || !mShared ? mLimit : mShared->mLimit;
    DBG_ERROR("Vivoda: answer of %s refused: more than %llu values", mAnswer.c_str(),
              static_cast<unsigned long long>(limit));
    return "answer holds more than " + std::to_string(limit) + " values";
}

} // namespace Vivoda
