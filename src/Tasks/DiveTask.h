// What the command tasks of the two dive-computer protocols (ZAR, ACW) share, over their packet
// and host types: the task base (register with the host for the command byte, send through the
// host's protocol layer, poll on the caller's thread, repeat the request on each time-out until
// the retries run out) and the chunked memory read and write loops. The protocol headers
// (ZarTask.h, AcwTask.h) say how a request is laid out and how an answer is judged.
//
// A host poll returns after one poll of the port without waiting; a poll that routed nothing
// yields the processor for half a millisecond before the next pass.
//
// Threading: everything runs on the thread that calls runTask(); the hosts have no thread.
#pragma once

#include "Duraridev/Protocol/DiveTiming.h"
#include "Tasks/DeviceTask.h"
#include "Tasks/TaskDevice.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

namespace Task
{

template <class Packet, class Host, class MsgId> class DiveTask : public DeviceTask
{
  public:
    using PacketType = Packet;
    using HostType = Host;
    using MsgIdType = MsgId;

    DiveTask(MsgId id, TaskDevice* device) : DeviceTask(device), mId(id) {}

    // Throws AssertException when the device has no host of this protocol.
    void startTask() override
    {
        DeviceTask::startTask();
        mpHost = std::dynamic_pointer_cast<Host>(mpDevice->getProtocolHost());
        VERMILA_ASSERT_THROW(mpHost);
        mTimeout = 0;
        mpHost->addHandler(mId, &DiveTask::processPacketCB, this);
    }
    void endTask() override
    {
        if (mpHost)
            mpHost->removeHandler(mId);
        DeviceTask::endTask();
    }
    // Sends the request at once and again on every time-out until an answer ends the task.
    TaskResult runTask() override
    {
        TaskScope scope(this);
        while (!taskDone()) {
            if (!poll())
                break;
            if (taskDone() || !timeoutExpired())
                continue;
            if (mLogExchange && mTimeout != 0)
                DBG_TRACE("%s: runTask timeouted, elapsed %d / %d milliseconds", getName(),
                          static_cast<int>(getTimeoutTimer()), static_cast<int>(mTimeout));
            if (tooManyRetries()) {
                setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
                break;
            }
            Packet packet;
            initRequest(packet);
            setTimeout(Duraridev::diveTimeout(requestTimeout()));
            preparePacket(packet);
            if (!transmitPacket(packet))
                break;
            resetTimeout();
        }
        return taskResult();
    }

    // Fills the request before each transmission (the command byte is set before).
    virtual void preparePacket(Packet&) {}
    // Judges an answer; false when it is not taken.
    virtual bool processResponsePacket(Packet& packet) = 0;
    virtual bool processPacket(Packet& rPacket)
    {
        VERMILA_ASSERT(rPacket.hdr.commandId == mId);
        if (mLogExchange)
            DBG_TRACE("%s: processResponsePacket, elapsed %d / %d milliseconds", getName(),
                      static_cast<int>(getTimeoutTimer()), static_cast<int>(mTimeout));
        return processResponsePacket(rPacket);
    }

    // Polls the host once; false when its report ended the task.
    bool poll()
    {
        const int r = mpHost->poll(getTimeout());
        switch (r) {
        case -4:
            setTaskDone(TASK_RESULT_NOT_SUPPORTED);
            return false;
        case -3:
            setTaskDone(TASK_RESULT_PORT_ERROR);
            return false;
        case -2:
        case -1:
            setTaskDone(TASK_RESULT_ERROR);
            return false;
        default:
            if (mpHost->getLastRouted() == 0 && !taskDone())
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            return true;
        }
    }
    // False when the packet could not be sent (the task is then done).
    bool transmitPacket(Packet& packet)
    {
        const auto layer = mpHost ? mpHost->getProtocol() : nullptr;
        if (!layer) {
            setTaskDone(TASK_RESULT_PORT_DISCONNECTED);
            return false;
        }
        if (layer->transmitPacket(&packet) != 0) {
            setTaskDone(TASK_RESULT_PROTOCOL_ERROR);
            return false;
        }
        return true;
    }
    static bool processPacketCB(void* task, Packet& packet, std::shared_ptr<Host> pHost)
    {
        auto* pTask = static_cast<DiveTask*>(task);
        VERMILA_ASSERT(pHost == pTask->getHost());
        return pTask->processPacket(packet);
    }

    MsgId getMsgId() const { return mId; }
    std::shared_ptr<Host> getHost() const { return mpHost; }

  protected:
    // The nominal time-out of one request of the base loop, in milliseconds.
    virtual std::uint32_t requestTimeout() const = 0;
    // A fresh request of the base loop: the command byte.
    virtual void initRequest(Packet& packet) { packet.hdr.commandId = mId; }
    // Logs the time-outs of the base loop and the elapsed time of every answer.
    bool mLogExchange = false;

    MsgId mId;
    std::shared_ptr<Host> mpHost;
};

// Memory addresses travel as 16 bits.
inline bool fitsDiveAddressRange(std::uint32_t address, std::uint32_t size)
{
    return size > 0 && address <= 0x10000 && size <= 0x10000 - address;
}

// A chunked read of `size` bytes from `address`: a request per chunk, the next one as soon as an
// answer brought bytes, each chunk with the full retry budget. The address travels as 16 bits: a
// range past 0xFFFF is refused before anything is sent. An answer with more bytes than remain
// ends the task with TASK_RESULT_ERROR.
template <class Base> class DiveReadMemory : public Base
{
  public:
    using Packet = typename Base::PacketType;

    DiveReadMemory(typename Base::MsgIdType id, std::uint32_t address, std::uint32_t size, TaskDevice* device)
        : Base(id, device), mAddress(address), mReadRemaining(size), mReadSize(size),
          mpOutBuffer(new std::uint8_t[size ? size : 1]())
    {
    }

    TaskResult runTask() override
    {
        VERMILA_ASSERT(mReadSize > 0);
        VERMILA_ASSERT(mpOutBuffer);
        TaskScope scope(this);
        mSendNext = false;
        mChunkSize = firstChunkSize();
        mReadRemaining = mReadSize;
        mBufferPos = 0;
        DBG_DEBUG("%s: Read %d bytes from 0x%04x - 0x%04x", this->getName(), static_cast<int>(mReadSize),
                  static_cast<unsigned>(mAddress), static_cast<unsigned>(mAddress + mReadSize - 1));
        if (!fitsDiveAddressRange(mAddress, mReadSize)) {
            DBG_ERROR("%s: %u bytes from 0x%04x do not fit the 16-bit address range, refused",
                      this->getName(), static_cast<unsigned>(mReadSize), static_cast<unsigned>(mAddress));
            this->setTaskDone(TASK_RESULT_ERROR);
            return this->taskResult();
        }
        beforeTransfer();
        while (!this->taskDone()) {
            if (!this->poll() || this->taskDone())
                break;
            if (!this->timeoutExpired() && !mSendNext)
                continue;
            if (this->tooManyRetries()) {
                this->setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
                break;
            }
            if (mChunkSize >= mReadRemaining)
                mChunkSize = mReadRemaining;
            Packet packet;
            layoutRequest(packet);
            if (!this->transmitPacket(packet))
                break;
            this->setTimeout(Duraridev::diveTimeout(chunkTimeout()));
            this->resetTimeout();
            mSendNext = false;
            requestSent();
        }
        return this->taskResult();
    }

    // Copies the bytes received (at most `capacity`) and returns their count.
    std::uint32_t getData(void* destination, std::uint32_t capacity) const
    {
        const std::uint32_t bytesAvailable = mReadSize - mReadRemaining;
        std::uint32_t size = capacity;
        VERMILA_ASSERT(size >= bytesAvailable);
        const std::uint32_t n = std::min(size, bytesAvailable);
        if (n > 0 && destination)
            std::memcpy(destination, mpOutBuffer.get(), n);
        return n;
    }

  protected:
    virtual std::uint32_t firstChunkSize() const = 0;
    // Nominal milliseconds a chunk's answer may take.
    virtual std::uint32_t chunkTimeout() const = 0;
    // The request for mChunkSize bytes at mAddress.
    virtual void layoutRequest(Packet& packet) = 0;
    virtual void beforeTransfer() {}
    virtual void requestSent() {}

    // Takes `readSize` bytes of an answer; `limit` is the most one answer can carry. True.
    bool takeChunk(const std::uint8_t* bytes, std::uint32_t readSize, std::uint32_t limit)
    {
        // clang-format off
        VERMILA_ASSERT(mBufferPos+readSize <= mReadSize);
        // clang-format on
        if (readSize > mReadRemaining || readSize > limit) {
            DBG_ERROR("%s: answer of %u bytes where %u remain, failing", this->getName(),
                      static_cast<unsigned>(readSize), static_cast<unsigned>(mReadRemaining));
            this->setTaskDone(TASK_RESULT_ERROR);
            return true;
        }
        mReadRemaining -= readSize;
        std::memcpy(mpOutBuffer.get() + mBufferPos, bytes, readSize);
        mAddress += readSize;
        mBufferPos += readSize;
        mSendNext = true;
        this->resetTimeout();
        this->resetRetries();
        this->updateProgress(static_cast<float>(mBufferPos) / static_cast<float>(mReadSize));
        if (mReadRemaining == 0)
            this->setTaskDone(TASK_RESULT_OK);
        return true;
    }

    std::uint32_t mAddress;
    std::uint32_t mChunkSize = 0;
    std::uint32_t mReadRemaining;
    std::uint32_t mReadSize;
    std::uint32_t mBufferPos = 0;
    std::unique_ptr<std::uint8_t[]> mpOutBuffer;
    bool mSendNext = false;
};

// A chunked write of the caller's bytes (copied at construction) to `address`: a request per
// chunk, the next one as soon as an answer acknowledged the last. Addresses as for the read.
template <class Base> class DiveWriteMemory : public Base
{
  public:
    using Packet = typename Base::PacketType;

    DiveWriteMemory(typename Base::MsgIdType id, std::uint32_t address, const std::uint8_t* data,
                    std::uint32_t size, TaskDevice* device)
        : Base(id, device), mAddress(address), mpInBuffer(new std::uint8_t[size ? size : 1]()),
          mInBufferSize(data ? size : 0)
    {
        if (data && size)
            std::memcpy(mpInBuffer.get(), data, size);
    }

    TaskResult runTask() override
    {
        VERMILA_ASSERT(mpInBuffer);
        VERMILA_ASSERT(mInBufferSize > 0);
        TaskScope scope(this);
        mSendNext = false;
        mChunkSize = firstChunkSize();
        mWritePos = 0;
        mWriteRemaining = mInBufferSize;
        DBG_DEBUG("%s: Write %d bytes to 0x%04x - 0x%04x", this->getName(), static_cast<int>(mInBufferSize),
                  static_cast<unsigned>(mAddress), static_cast<unsigned>(mAddress + mInBufferSize - 1));
        if (!fitsDiveAddressRange(mAddress, mInBufferSize)) {
            DBG_ERROR("%s: %u bytes to 0x%04x do not fit the 16-bit address range, refused", this->getName(),
                      static_cast<unsigned>(mInBufferSize), static_cast<unsigned>(mAddress));
            this->setTaskDone(TASK_RESULT_ERROR);
            return this->taskResult();
        }
        while (!this->taskDone()) {
            if (!this->poll() || this->taskDone())
                break;
            const bool expired = this->timeoutExpired();
            if (!expired && !mSendNext)
                continue;
            if (expired && !mSendNext && this->mTimeout != 0)
                DBG_TRACE("%s: runTask timeouted, elapsed %d / %d milliseconds", this->getName(),
                          static_cast<int>(this->getTimeoutTimer()), static_cast<int>(this->mTimeout));
            if (this->tooManyRetries()) {
                this->setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
                break;
            }
            Packet packet;
            layoutRequest(packet, mAddress + mWritePos, mpInBuffer.get() + mWritePos, chunkBytes());
            this->setTimeout(Duraridev::diveTimeout(chunkTimeout()));
            this->preparePacket(packet);
            if (!this->transmitPacket(packet))
                break;
            this->resetTimeout();
            mSendNext = false;
        }
        return this->taskResult();
    }

    virtual void setEncryption(bool encryption) { mEncryption = encryption; }

  protected:
    virtual std::uint32_t firstChunkSize() const = 0;
    virtual std::uint32_t chunkTimeout() const = 0;
    // The request writing `n` bytes at `address`.
    virtual void layoutRequest(Packet& packet, std::uint32_t address, const std::uint8_t* bytes,
                               std::uint32_t n) = 0;

    // Bytes of the chunk in flight.
    std::uint32_t chunkBytes() const { return std::min(mWriteRemaining, mChunkSize); }
    void logAnswer() const
    {
        DBG_TRACE("%s: processResponsePacket, elapsed %d / %d milliseconds", this->getName(),
                  static_cast<int>(this->getTimeoutTimer()), static_cast<int>(this->mTimeout));
    }
    // Counts the chunk in flight as written. True.
    bool chunkWritten()
    {
        const std::uint32_t writeSize = chunkBytes();
        mWritePos += writeSize;
        VERMILA_ASSERT(mWriteRemaining >= writeSize);
        mWriteRemaining -= writeSize;
        mSendNext = true;
        this->updateProgress(static_cast<float>(mWritePos) / static_cast<float>(mInBufferSize));
        this->resetTimeout();
        this->resetRetries();
        if (mWriteRemaining == 0)
            this->setTaskDone(TASK_RESULT_OK);
        return true;
    }

    std::uint32_t mAddress;
    std::uint32_t mChunkSize = 0;
    std::uint32_t mWriteRemaining = 0;
    std::uint32_t mWritePos = 0;
    std::unique_ptr<std::uint8_t[]> mpInBuffer;
    std::uint32_t mInBufferSize;
    bool mSendNext = false;
    bool mEncryption = false;
};

// The thin memory tasks: a fixed command id and name over a read or a write.
#define ZIB_DIVE_READ_TASK(Class, Base, MsgId, Name)                                                         \
    class Class : public Base                                                                                \
    {                                                                                                        \
      public:                                                                                                \
        Class(std::uint32_t address, std::uint32_t size, TaskDevice* device)                                 \
            : Base(MsgId, address, size, device)                                                             \
        {                                                                                                    \
        }                                                                                                    \
        const char* getName() const override { return Name; }                                                \
    }
#define ZIB_DIVE_WRITE_TASK(Class, Base, MsgId, Name)                                                        \
    class Class : public Base                                                                                \
    {                                                                                                        \
      public:                                                                                                \
        Class(std::uint32_t address, const std::uint8_t* data, std::uint32_t size, TaskDevice* device)       \
            : Base(MsgId, address, data, size, device)                                                       \
        {                                                                                                    \
        }                                                                                                    \
        const char* getName() const override { return Name; }                                                \
    }

} // namespace Task
