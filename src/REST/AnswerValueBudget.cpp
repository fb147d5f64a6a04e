#include "REST/AnswerValueBudget.h"

#include <utility>

#include "Common/debug.h"

namespace Vivoda
{

AnswerValueBudget::AnswerValueBudget(std::uint64_t answerLimit, std::string answer)
    : mLimit(answerLimit / kBytesPerAnswerValue), mAnswer(std::move(answer))
{
}

bool AnswerValueBudget::draw(std::string_view text)
{
    beginText();
    return add(text);
}

void AnswerValueBudget::beginText()
{
    ++mCount;
    mInString = false;
    mEscaped = false;
}

bool AnswerValueBudget::add(std::string_view piece)
{
    for (std::size_t i = 0; i < piece.size() && mCount <= mLimit; ++i) {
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
    return !spent();
}

std::string AnswerValueBudget::refuse() const
{
    DBG_ERROR("Vivoda: answer of %s refused: more than %llu values", mAnswer.c_str(),
              static_cast<unsigned long long>(mLimit));
    return "answer holds more than " + std::to_string(mLimit) + " values";
}

} // namespace Vivoda
