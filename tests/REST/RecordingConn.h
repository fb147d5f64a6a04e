// An endpoint client that sends nothing: it records each settings request (operation, main
// argument, body, query flags) and answers from a script, so the settings steps can be driven
// through every answer without a server. Used by the tests and the fuzz targets.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "REST/QVConn.h"

namespace zibtest
{

class RecordingConn : public Vivoda::QVConn
{
  public:
    struct Call {
        std::string op;
        std::string target; // serial, URI, rule type, path or the plan window
        std::string body;
    };
    struct Answer {
        Vivoda::ReturnCode code = Vivoda::RC_OK;
        std::string body;
    };

    // Answers for an operation, used in order; when none is left, `fallback` answers.
    void queue(const std::string& op, Vivoda::ReturnCode code, std::string body = std::string())
    {
        mQueued[op].push_back({code, std::move(body)});
    }
    std::function<Answer(const Call&)> fallback = [](const Call&) { return Answer{Vivoda::RC_OK, "{}"}; };

    std::vector<Call> calls;
    std::vector<std::string> ops() const
    {
        std::vector<std::string> out;
        for (const Call& c : calls)
            out.push_back(c.op);
        return out;
    }

    Vivoda::ReturnCode getUserdevice(const std::string& serial, const std::string& model,
                                     const std::string& softwareVersion, std::string& out, bool fullRecord,
                                     bool includeAllCustomModes) override
    {
        std::string flags = fullRecord ? "full" : "changed";
        flags += includeAllCustomModes ? ",allmodes" : "";
        flags += "," + model + "," + softwareVersion;
        return answer({"getUserdevice", serial, flags}, out);
    }
    Vivoda::ReturnCode postUserdevice(const std::string& body, std::string& out) override
    {
        return answer({"postUserdevice", "", body}, out);
    }
    Vivoda::ReturnCode updateUserdevice(const std::string& serial, const std::string& body,
                                        std::string& out) override
    {
        return answer({"updateUserdevice", serial, body}, out);
    }
    Vivoda::ReturnCode getRule(const std::string& path, std::string& out) override
    {
        return answer({"getRule", path, ""}, out, false);
    }
    Vivoda::ReturnCode getRules(std::string& out, const std::string& ruleType) override
    {
        return answer({"getRules", ruleType, ""}, out, false);
    }
    Vivoda::ReturnCode postRule(const std::string& body, int& status, std::string& out) override
    {
        const Vivoda::ReturnCode code = answer({"postRule", "", body}, out);
        status = code;
        return code;
    }
    Vivoda::ReturnCode deleteUri(const std::string& path) override
    {
        std::string ignored;
        return answer({"deleteUri", path, ""}, ignored);
    }
    Vivoda::ReturnCode getTrainingPlan(std::string startDate, std::string endDate, std::string maxCount,
                                       const std::string& language, std::string& out) override
    {
        return answer({"getTrainingPlan", startDate + " " + endDate + " " + maxCount + " " + language, ""},
                      out);
    }
    Vivoda::ReturnCode getMember(std::string& out) override { return answer({"getMember", "", ""}, out); }
    Vivoda::ReturnCode getSgeeFile(const std::string& path, std::string& out) override
    {
        calls.push_back({"getSgeeFile", path, ""});
        return QVConn::getSgeeFile(path, out);
    }

  private:
    // A failed answer leaves `out` alone unless `textOnFailure`, as the real client's rule
    // requests do; otherwise the failure's text reaches it.
    Vivoda::ReturnCode answer(Call call, std::string& out, bool textOnFailure = true)
    {
        calls.push_back(call);
        Answer a;
        auto& queued = mQueued[call.op];
        if (!queued.empty()) {
            a = queued.front();
            queued.pop_front();
        } else {
            a = fallback(call);
        }
        if (a.code == Vivoda::RC_OK || textOnFailure)
            out = a.body;
        return a.code;
    }

    std::map<std::string, std::deque<Answer>> mQueued;
};

} // namespace zibtest
