/*
 * Takes the requests a watch sends on its own. The host's poll thread enters through
 * processPacketCB into processPacket, which only filters, queues a copy and returns; workerLoop
 * takes queued copies one at a time and hands them to serveRequest, which decodes, calls the
 * owner's callback and answers through answer or a chunked answer task. mQueue and mStopWorker are
 * shared between the two threads under mQueueLock, while mMutex keeps the callback and its context
 * stable for the length of one request. startListening must come first; until then, or once
 * stopping, processPacket serves on the calling thread.
 */
#include "Device/Kestiva/NspRequestHandler.h"

#include "Common/debug.h"
#include "Device/NspEndDevice.h"
#include "Duraridev/Protocol/NspHost.h"
#include "Duraridev/Protocol/NspProtocol.h"
#include "Tasks/NspTaskPath.h"

#include <sstream>

NspRequestHandler::NspRequestHandler() = default;

NspRequestHandler::~NspRequestHandler()
{
    // Joins the worker before the members it uses are destroyed; destroying a joinable std::thread
    // would call std::terminate.
    stopListening();
}

void NspRequestHandler::setCallback(RequestCallback callback, void* context)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mCallback = callback;
    mCallbackContext = context;
}

bool NspRequestHandler::startListening(NspEndDevice* device)
{
    if (device) {
        // Joins any earlier worker and drops the old registration; move-assigning onto a still
        // joinable mWorker would call std::terminate.
        stopListening();
        mDevice = device;
        mParser.setDescriptors(device->getDescriptors());
        if (auto host = device->getHost()) {
            {
                std::lock_guard<std::mutex> lock(mQueueLock);
                // A previous stopListening left the flag set, and a new worker would otherwise
                // return at once.
                mStopWorker = false;
            }
            // The worker is started before the handler is registered, so requests from the host
            // find a running worker and are queued rather than served on the poll thread.
            mWorker = std::thread(&NspRequestHandler::workerLoop, this);
            host->addRequestHandler(static_cast<NspMsgId>(mMsgId), &NspRequestHandler::processPacketCB, this);
            return true;
        }
        // Not listening: the device may go away before this handler does.
        mDevice = nullptr;
    }
    DBG_ERROR("NspRequestHandler: Failed to start listening");
    return false;
}

void NspRequestHandler::stopListening()
{
    if (mDevice) {
        // Once this returns the poll thread is not inside processPacket and never enters it again.
        if (auto host = mDevice->getHost())
            host->removeRequestHandler(static_cast<NspMsgId>(mMsgId));
    }
    {
        std::lock_guard<std::mutex> lock(mQueueLock);
        mStopWorker = true;
        // Queued requests are dropped without any answer.
        mQueue.clear();
    }
    // Wakes the worker so it sees the flag and returns; the request it is serving is finished
    // first.
    mQueueSignal.notify_all();
    if (mWorker.joinable())
        mWorker.join();
    // Cleared only after the join, so the worker's last answer could still reach the device.
    mDevice = nullptr;
}

bool NspRequestHandler::processPacketCB(void* handler, NspPacket& packet, std::shared_ptr<Duraridev::NspHost>)
{
    return handler ? static_cast<NspRequestHandler*>(handler)->processPacket(packet) : false;
}

bool NspRequestHandler::isRequest(NspPacket& packet)
{
    // Packets with ACK are left to the host, so the watch's acknowledgements of a chunked answer
    // reach the answer task and are not taken as new requests.
    return packet.getId() == mMsgId && (packet.getSubId() == 0 || packet.getSubId() == 1) &&
           !packet.hasFlag(NSP_FLAG_ACK) && packet.hasFlag(NSP_FLAG_DEVICE);
}

bool NspRequestHandler::processPacket(NspPacket& packet)
{
    if (!isRequest(packet))
        return false;
    bool refuse = false;
    {
        std::lock_guard<std::mutex> lock(mQueueLock);
        // With 16 requests already waiting, the 17th is refused; below that it is queued.
        if (!mWorker.joinable() || mStopWorker) {
            // Not listening (a direct call): serve here.
        } else if (mQueue.size() >= kMaxPendingRequests) {
            refuse = true;
        } else {
            // A copy is queued, so the worker does not read the host's packet after this call
            // returns.
            mQueue.push_back(packet);
            mQueueSignal.notify_one();
            return true;
        }
    }
    if (refuse) {
        DBG_ERROR("NspRequestHandler: %u requests waiting, refusing one",
                  static_cast<unsigned>(kMaxPendingRequests));
        // Refused on the poll thread; returning true still keeps the host from routing the packet.
        answer(packet, false);
        return true;
    }
    return serveRequest(packet);
}

void NspRequestHandler::workerLoop()
{
    for (;;) {
        NspPacket packet;
        {
            std::unique_lock<std::mutex> lock(mQueueLock);
            // The predicate covers spurious wakeups; a stop wins even over waiting requests.
            mQueueSignal.wait(lock, [this] { return mStopWorker || !mQueue.empty(); });
            if (mStopWorker)
                return;
            packet = mQueue.front();
            mQueue.pop_front();
        }
        if (!serveRequest(packet))
            DBG_ERROR("NspRequestHandler: the answer to request %u was not delivered",
                      static_cast<unsigned>(packet.header().PacketNumber));
    }
}

bool NspRequestHandler::serveRequest(const NspPacket& packet)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    bool handled = false;
    // payload() never reaches past the packet's data area, whatever DataSize claims.
    const std::span<const std::uint8_t> data = packet.payload();
    // A 20-byte payload whose DataSize is also 20 and whose bytes 4 and 5 are non-zero passes, and
    // the 14 bytes from offset 6 are decoded; a DataSize larger than the payload fails the check.
    if (data.size() >= kMinRequestDataSize && packet.getDataSize() == data.size() && data[4] != 0 &&
        data[5] != 0) {
        std::string request;
        try {
            std::ostringstream text;
            mParser.decodeToTml(data.data() + 6, static_cast<std::uint32_t>(data.size() - 6), text);
            request = text.str();
            handled = true;
        } catch (const std::exception&) {
            DBG_DEBUG("NspRequestHandler: Not valid tml request");
        }

        std::string response;
        if (handled && !mCallback) {
            DBG_DEBUG("NspRequestHandler: no request callback set, refusing the request");
            handled = false;
        } else if (handled) {
            try {
                // Sub-id 1 marks a set and 0 a get; a callback that returns false is answered with
                // FAILED.
                handled = mCallback(mCallbackContext, packet.getSubId() == 1, request, response);
            } catch (const std::exception& e) {
                DBG_ERROR("NspRequestHandler: request callback failed: %s", e.what());
                handled = false;
            }
        }

        // Only a non-empty response is sent as data; an empty one takes the plain acknowledgement
        // below, and without REQUIRE_ACK the response is dropped.
        if (packet.hasFlag(NSP_FLAG_REQUIRE_ACK) && handled && !response.empty()) {
            try {
                if (mParser.encode(response, "", 0) == 0) {
                    DBG_ERROR("NspRequestHandler: could not encode response");
                    handled = false;
                } else if (!mDevice) {
                    // The device is gone, so nothing is sent and the worker logs the request as
                    // undelivered.
                    return false;
                } else {
                    const std::vector<std::uint8_t> encoded(
                        mParser.getEncodedData(), mParser.getEncodedData() + mParser.getEncodedSize());
                    Task::NSP::PathRequestAck task(&packet, encoded.data(),
                                                   static_cast<std::uint32_t>(encoded.size()), mDevice);
                    // The task's result is the whole answer; no acknowledgement or error follows
                    // it.
                    return task.runTask() == Task::TASK_RESULT_OK;
                }
            } catch (const std::exception&) {
                DBG_ERROR("NspRequestHandler: could not encode response");
                handled = false;
            }
        }
    }
    answer(packet, handled);
    return true;
}

void NspRequestHandler::answer(const NspPacket& packet, bool handled)
{
    // Requests without REQUIRE_ACK get no answer of any kind.
    if (!packet.hasFlag(NSP_FLAG_REQUIRE_ACK) || !mDevice)
        return;
    auto host = mDevice->getHost();
    auto nsp = host ? host->getProtocol() : nullptr;
    if (!nsp)
        return;
    if (handled)
        nsp->transmitAckFor(&packet);
    else
        nsp->transmitErrorFor(&packet, NSP_ERROR_FLAG_FAILED);
}
