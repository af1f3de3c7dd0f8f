#pragma once

// A server thread's io_uring, under its EdgeLoop. Per request a socket puts
// two operations into the ring, a receive that waits for the next request
// and the reply's send, and the loop's turn submits all its sockets'
// operations and takes all their completions in one system call, where an
// epoll costs a receive and a send each. What a receive brings lands in one
// of the ring's own buffers, picked by the kernel when the bytes come, so an
// idle connection holds no buffer.
//
// The ring's descriptor waits in Asio's reactor as the epoll's does: with
// cooperative task running, a completion makes it readable and the thread
// runs the kernel's part when it next enters the kernel, without being
// interrupted. Make() checks that this holds on the kernel it runs on.

#include <liburing.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vimbra_plugin::platform::http::detail {

class EdgeLoop;
class EdgeSocket;

// Storage of copied sends: one fills with the copies of a turn, and is
// reused once every one of them is out. A turn's replies take about their
// own size, not a buffer each.
struct CopyChunk {
    std::unique_ptr<char[]> Bytes;
    size_t Capacity = 0;
    size_t Used = 0;
    int Live = 0;  // copies in it whose send has not completed
};

// A socket's state in the ring. It outlives its socket while the ring still
// holds an operation of it, so that the completion finds it, not freed memory.
struct alignas(8) RingSlot {
    EdgeSocket* Owner = nullptr;  // null once the socket is gone
    int Fd = -1;
    int InRing = 0;  // operations queued or submitted whose completion is not taken yet

    // A receive is in the ring.
    bool Armed = false;
    // Its receive found every buffer taken: it goes in again after the turn.
    bool Starved = false;
    // The peer's end came, or an error (ReadError): every later read reports it.
    bool Ended = false;
    int ReadError = 0;
    // What came and is not read yet: bytes [At, Size) of buffer Buffer.
    int Buffer = -1;
    uint32_t At = 0;
    uint32_t Size = 0;

    // A send is in the ring: of Out from OutAt (Copied), or of the owner's pieces.
    bool Sending = false;
    bool Copied = false;
    bool ShutdownAfter = false;  // the write side shuts once the send is out
    int SendError = 0;           // every later send reports it
    CopyChunk* Chunk = nullptr;  // holding the copy at Out
    char* Out = nullptr;
    size_t OutAt = 0;
    size_t OutSize = 0;
    // The copy's send while it is still queued (Queued == the ring's count of
    // submissions then): a later send joins it.
    io_uring_sqe* Queued = nullptr;
    uint64_t QueuedAt = 0;
    msghdr Message{};

    RingSlot* NextFree = nullptr;
};

class Ring {
  public:
    // Bytes a send copies at most; a longer reply's rest goes from its own memory.
    static constexpr size_t CopyLimit = 16384;
    // Receive buffers the kernel picks from, shared by the loop's sockets.
    static constexpr unsigned BufferCount = 512;

    // Null where the kernel or its sandbox refuses what the loop needs
    // (io_uring itself, buffer rings, cooperative task running, a wake-up of
    // a wait on the ring's descriptor), or where VIMBRA_PLUGIN_NO_IO_URING is
    // set to anything but 0: the loop then uses an epoll.
    static std::unique_ptr<Ring> Make();
    ~Ring();
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    int Fd() const { return ring_.ring_fd; }

    RingSlot& Take(EdgeSocket& owner, int fd);
    // The owner is gone; the slot is reused once its operations are done.
    void Drop(RingSlot& slot);

    // A receive that completes once bytes, the end or an error come.
    // `pollFirst`: the socket is most likely empty, so the kernel waits
    // before it tries.
    void Receive(RingSlot& slot, bool pollFirst);
    enum Op : uint64_t { ReceiveOp = 1, SendOp = 2, CancelOp = 3 };
    // Cancels the slot's receive or send in the ring; its completion comes
    // as an abort unless it finished first.
    void Cancel(RingSlot& slot, Op op);
    // The slot's buffer is read: back to the kernel.
    void GiveBack(RingSlot& slot);
    // What came filled the buffer: more may wait in the socket.
    static bool Filled(const RingSlot& slot) { return slot.Size == BufferSize; }
    const char* Bytes(const RingSlot& slot) const {
        return buffers_ + static_cast<size_t>(slot.Buffer) * BufferSize + slot.At;
    }

    // A copy of up to CopyLimit bytes of `pieces` into the slot, sent by the
    // ring: the bytes taken. While the slot's last copy is still queued, the
    // bytes join it (pipelined replies go as one send); once that is
    // submitted, none are taken until it completes.
    size_t SendCopy(RingSlot& slot, const iovec* pieces, int count);
    // The pieces themselves, which stay as they are until the completion.
    void SendPieces(RingSlot& slot, iovec* pieces, int count);

    // Hands what is queued to the kernel now (a socket about to close).
    void Submit();
    // Cancels every operation still in the ring and waits, a second at most,
    // for their completions, which it drops; nothing goes into the ring
    // after it. Until then the kernel may read a write's pieces.
    void Drain();

    // The loop's turn: takes the completions into the sockets and the
    // loop's lists (Reap), then, once those have run, submits what they
    // queued (Finish); true when that made more completions ready.
    void Reap(EdgeLoop& loop, bool enter);
    bool Finish();

  private:
    static constexpr unsigned BufferSize = 1024;
    static constexpr size_t ChunkSize = 65536;

    Ring() = default;
    bool start();
    bool wakesAWait();
    io_uring_sqe* sqe();
    void submit();
    CopyChunk& chunkFor(size_t size);
    void copyDone(CopyChunk& chunk);
    void queued(io_uring_sqe* sqe, RingSlot& slot, Op op);
    void sendCopied(RingSlot& slot);
    void giveBack(unsigned id);
    void rearmStarved(unsigned count);
    void complete(const io_uring_cqe& cqe, EdgeLoop& loop);
    void free(RingSlot& slot);

    io_uring ring_{};
    bool ringMade_ = false;
    io_uring_buf_ring* bufferRing_ = nullptr;
    char* buffers_ = nullptr;
    bool inTurn_ = false;
    uint64_t submissions_ = 0;
    std::vector<std::unique_ptr<RingSlot>> slots_;
    RingSlot* free_ = nullptr;
    std::vector<RingSlot*> starved_;
    unsigned held_ = 0;  // buffers the slots hold: the kernel has the rest
    std::vector<std::unique_ptr<CopyChunk>> chunks_;
    CopyChunk* current_ = nullptr;  // where the next copy goes
    std::vector<CopyChunk*> idle_;  // empty, for when current_ is full
};

}  // namespace vimbra_plugin::platform::http::detail
