// Serves the requests a watch sends on its own: NSP message 18 with the DEVICE flag, sub-id 0
// (get) or 1 (set), whose data carry a TBEM message naming TML paths and values.
//
// Request data (little-endian):
//   0  4 bytes  not read here
//   4  u8       must be non-zero
//   5  u8       must be non-zero
//   6  ...      the TBEM message (data size - 6 bytes)
//
// Answers (only to a request that carries REQUIRE_ACK):
//   too short, byte 4 or 5 zero, message that does not decode   -> error FAILED
//   no callback set, or the callback refuses                    -> error FAILED
//   callback serves it with an empty response                   -> acknowledgement
//   callback serves it with a response                          -> the encoded response in
//                                                                  chunks, each acknowledged
//   response that does not encode                               -> error FAILED
//
// Threading. The NSP host's poll thread calls processPacket under the host's handler lock; it
// only recognises a request, copies it into a short queue and returns. While the handler is
// listening, a worker thread of its own decodes the request, calls the owner's callback and
// answers: the watch's acknowledgements of a chunked answer can only reach the answer task
// while the poll thread is free. So the callback runs on the worker thread, one request at a
// time, under the handler's own recursive mutex (never under the host's lock); it may run
// commands on the same device. A request that finds the queue full is refused with FAILED at
// once. stopListening unregisters the handler, drops queued requests and waits for the one
// being served (an answer the watch never acknowledges ends after the answer task's retries);
// it must not be called from the callback.
#pragma once

#include "Duraridev/Protocol/NspPacket.h"
#include "libtbem/src/BTML.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class NspEndDevice;

namespace Duraridev
{
class NspHost;
}

class NspRequestHandler
{
  public:
    // (context, isSet, request as TML text, response to fill) -> served
    typedef bool (*RequestCallback)(void* context, bool isSet, const std::string& requestXml,
                                    std::string& responseXml);

    static constexpr int kMsgId = 18;
    // Requests waiting for the worker; a watch that sends more is refused.
    static constexpr std::size_t kMaxPendingRequests = 16;
    // Smallest request data: 6 bytes before the message and more than an 8-byte TBEM header.
    static constexpr std::uint32_t kMinRequestDataSize = 15;

    NspRequestHandler();
    virtual ~NspRequestHandler();
    NspRequestHandler(const NspRequestHandler&) = delete;
    NspRequestHandler& operator=(const NspRequestHandler&) = delete;

    // A null callback is allowed; requests are then refused.
    void setCallback(RequestCallback callback, void* context);
    int getMsgId() const { return mMsgId; }

    // Takes the device's descriptor set, registers with its host and starts the worker. False
    // (logged) without a device or host.
    bool startListening(NspEndDevice* device);
    void stopListening();

    static bool processPacketCB(void* handler, NspPacket& packet, std::shared_ptr<Duraridev::NspHost> host);
    // True when the packet is a request of the watch and was taken; false lets the host route
    // it as usual. Without a running worker the request is served on the calling thread.
    virtual bool processPacket(NspPacket& packet);
    virtual bool isRequest(NspPacket& packet);

    // Serves one request on the calling thread: decode, callback, answer. False when the
    // answer with data could not be delivered.
    bool serveRequest(const NspPacket& packet);

  private:
    void workerLoop();
    void answer(const NspPacket& packet, bool handled);

    NspEndDevice* mDevice = nullptr;
    int mMsgId = kMsgId;
    RequestCallback mCallback = nullptr;
    void* mCallbackContext = nullptr;
    BTML::TmlParser mParser;
    std::recursive_mutex mMutex; // held while one request is served, and by setCallback

    std::mutex mQueueLock; // guards mQueue, mStopWorker
    std::condition_variable mQueueSignal;
    std::deque<NspPacket> mQueue;
    bool mStopWorker = false;
    std::thread mWorker;
};
