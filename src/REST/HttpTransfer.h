// The REST module's names for the HTTP transport (platform/http/HttpTransport.h). Internal to the
// REST module: WebConnection builds a RequestMessage and a TransferPlan, runs it on the process's
// transport and folds the TransferResult into its own outcomes.
#pragma once

#include "platform/http/HttpTransport.h"

namespace Vivoda::detail
{

using platform::http::createRequest;
using platform::http::kChunkSize;
using platform::http::kMaxRedirects;
using platform::http::maskUrlSecrets;
using platform::http::redirectTarget;
using platform::http::RequestMessage;
using platform::http::ResponseHeaderReader;
using platform::http::TransferPlan;
using platform::http::TransferResult;

// Runs the exchange on the process's transport (libcurl unless a test installed another).
inline TransferResult performTransfer(const RequestMessage& request, const TransferPlan& plan)
{
    return platform::http::transport().perform(request, plan);
}

} // namespace Vivoda::detail
