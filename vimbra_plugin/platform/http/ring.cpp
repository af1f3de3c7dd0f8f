#include "vimbra_plugin/platform/http/internal/ring.hpp"

#include <sys/epoll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vimbra_plugin/platform/http/internal/edge_socket.hpp"

namespace vimbra_plugin::platform::http::detail {
namespace {

// Enough for most turns' sends and receives; a fuller queue is handed over
// early. Larger rings cost more to set up at start (57 µs against 38).
constexpr unsigned QueueEntries = 256;
// Completions are never dropped (a full queue overflows into the kernel's
// list), but a turn of 1,000 connections should not go that way.
constexpr unsigned CompletionEntries = 2048;
constexpr uint64_t OpMask = 7;

uint64_t tag(const RingSlot& slot, uint64_t op) {
    return reinterpret_cast<uintptr_t>(&slot) | op;
}

}  // namespace

std::unique_ptr<Ring> Ring::Make() {
    const char* off = std::getenv("VIMBRA_PLUGIN_NO_IO_URING");
    if (off != nullptr && *off != '\0' && std::strcmp(off, "0") != 0) return nullptr;
    // What the kernel does is proven once a process, on its first ring.
    static std::atomic<int> wakes{0};  // 1 yes, -1 no, 0 not known yet
    if (wakes.load() < 0) return nullptr;
    std::unique_ptr<Ring> ring(new Ring);
    if (!ring->start()) return nullptr;
    if (wakes.load() == 0) wakes.store(ring->wakesAWait() ? 1 : -1);
    if (wakes.load() < 0) return nullptr;
    return ring;
}

bool Ring::start() {
    io_uring_params params{};
    // Cooperative task running: the kernel's part of a completion runs when
    // the thread next enters the kernel, not by interrupting it.
    params.flags = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG | IORING_SETUP_SUBMIT_ALL |
                   IORING_SETUP_CQSIZE;
    params.cq_entries = CompletionEntries;
    if (io_uring_queue_init_params(QueueEntries, &ring_, &params) != 0) return false;
    ringMade_ = true;
    if ((params.features & IORING_FEAT_NODROP) == 0 ||
        (params.features & IORING_FEAT_FAST_POLL) == 0) {
        return false;
    }

    void* entries = ::mmap(nullptr, BufferCount * sizeof(io_uring_buf), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (entries == MAP_FAILED) return false;
    bufferRing_ = static_cast<io_uring_buf_ring*>(entries);
    // Touched only as the kernel fills them: an idle server keeps none resident.
    void* bytes = ::mmap(nullptr, size_t{BufferCount} * BufferSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (bytes == MAP_FAILED) return false;
    buffers_ = static_cast<char*>(bytes);

    io_uring_buf_ring_init(bufferRing_);
    io_uring_buf_reg registration{};
    registration.ring_addr = reinterpret_cast<uintptr_t>(bufferRing_);
    registration.ring_entries = BufferCount;
    registration.bgid = 0;
    if (io_uring_register_buf_ring(&ring_, &registration, 0) != 0) return false;
    for (unsigned id = 0; id < BufferCount; ++id) {
        io_uring_buf_ring_add(bufferRing_, buffers_ + size_t{id} * BufferSize, BufferSize,
                              static_cast<unsigned short>(id), io_uring_buf_ring_mask(BufferCount),
                              static_cast<int>(id));
    }
    io_uring_buf_ring_advance(bufferRing_, static_cast<int>(BufferCount));
    return true;
}

// The loop waits on the ring's descriptor in Asio's epoll, edge-triggered,
// and counts on a completion that comes meanwhile to wake that wait. Kernels
// differ there (with deferred task running, for one, it never comes), so a
// receive on a socket pair proves it before the ring serves.
bool Ring::wakesAWait() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0)
        return false;
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    bool woke = false;
    RingSlot probe;
    probe.Fd = pair[0];
    epoll_event interest{};
    interest.events = EPOLLIN | EPOLLET;
    if (epoll >= 0 && ::epoll_ctl(epoll, EPOLL_CTL_ADD, Fd(), &interest) == 0) {
        Receive(probe, true);
        epoll_event event{};
        woke = ::write(pair[1], "x", 1) == 1 && ::epoll_wait(epoll, &event, 1, 100) == 1;
    }
    bool received = false;
    if (woke) {
        io_uring_submit_and_get_events(&ring_);
        io_uring_cqe* cqe = nullptr;
        if (io_uring_peek_cqe(&ring_, &cqe) == 0 && cqe->user_data == tag(probe, ReceiveOp)) {
            if (cqe->res == 1 && (cqe->flags & IORING_CQE_F_BUFFER) != 0) {
                const unsigned id = cqe->flags >> IORING_CQE_BUFFER_SHIFT;
                received = buffers_[size_t{id} * BufferSize] == 'x';
                giveBack(id);
            }
            io_uring_cqe_seen(&ring_, cqe);
        }
    }
    if (epoll >= 0) ::close(epoll);
    ::close(pair[0]);
    ::close(pair[1]);
    // A receive still in the ring names `probe`: the ring goes with it.
    return received;
}

Ring::~Ring() {
    if (ringMade_) io_uring_queue_exit(&ring_);
    if (buffers_ != nullptr) ::munmap(buffers_, size_t{BufferCount} * BufferSize);
    if (bufferRing_ != nullptr) ::munmap(bufferRing_, BufferCount * sizeof(io_uring_buf));
}

RingSlot& Ring::Take(EdgeSocket& owner, int fd) {
    RingSlot* slot = free_;
    if (slot != nullptr) {
        free_ = slot->NextFree;
        slot->NextFree = nullptr;
    } else {
        slots_.push_back(std::make_unique<RingSlot>());
        slot = slots_.back().get();
    }
    slot->Owner = &owner;
    slot->Fd = fd;
    return *slot;
}

void Ring::Drop(RingSlot& slot) {
    slot.Owner = nullptr;
    if (slot.Buffer >= 0) GiveBack(slot);
    if (slot.InRing == 0) free(slot);
}

void Ring::free(RingSlot& slot) {
    slot = RingSlot{};
    slot.NextFree = free_;
    free_ = &slot;
}

io_uring_sqe* Ring::sqe() {
    io_uring_sqe* entry = io_uring_get_sqe(&ring_);
    if (entry == nullptr) {
        // Full: what is queued goes now, which frees every entry.
        submit();
        entry = io_uring_get_sqe(&ring_);
    }
    return entry;
}

void Ring::submit() {
    ++submissions_;
    io_uring_submit(&ring_);
}

void Ring::queued(io_uring_sqe* entry, RingSlot& slot, Op op) {
    io_uring_sqe_set_data64(entry, tag(slot, op));
    ++slot.InRing;
    // Within a turn everything queued goes at its end, in one call.
    if (!inTurn_) submit();
}

void Ring::Receive(RingSlot& slot, bool pollFirst) {
    io_uring_sqe* entry = sqe();
    io_uring_prep_recv(entry, slot.Fd, nullptr, BufferSize, 0);
    entry->flags |= IOSQE_BUFFER_SELECT;
    entry->buf_group = 0;
    if (pollFirst) entry->ioprio |= IORING_RECVSEND_POLL_FIRST;
    slot.Armed = true;
    slot.Starved = false;
    queued(entry, slot, ReceiveOp);
}

void Ring::Cancel(RingSlot& slot, Op op) {
    io_uring_sqe* entry = sqe();
    io_uring_prep_cancel64(entry, tag(slot, op), 0);
    queued(entry, slot, CancelOp);
}

void Ring::giveBack(unsigned id) {
    io_uring_buf_ring_add(bufferRing_, buffers_ + size_t{id} * BufferSize, BufferSize,
                          static_cast<unsigned short>(id), io_uring_buf_ring_mask(BufferCount), 0);
    io_uring_buf_ring_advance(bufferRing_, 1);
}

void Ring::GiveBack(RingSlot& slot) {
    giveBack(static_cast<unsigned>(slot.Buffer));
    --held_;
    slot.Buffer = -1;
    slot.At = slot.Size = 0;
    // A receive that found no buffer gets this one.
    rearmStarved(1);
}

void Ring::rearmStarved(unsigned count) {
    while (count != 0 && !starved_.empty()) {
        RingSlot* waiting = starved_.back();
        starved_.pop_back();
        if (waiting->Starved && waiting->Owner != nullptr && !waiting->Armed && waiting->Fd >= 0) {
            Receive(*waiting, false);
            --count;
        }
    }
}

CopyChunk& Ring::chunkFor(size_t size) {
    if (current_ != nullptr && current_->Capacity - current_->Used >= size) return *current_;
    CopyChunk* chunk = nullptr;
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if ((*it)->Capacity >= size) {
            chunk = *it;
            idle_.erase(it);
            break;
        }
    }
    if (chunk == nullptr) {
        chunks_.push_back(std::make_unique<CopyChunk>());
        chunk = chunks_.back().get();
        chunk->Capacity = std::max(ChunkSize, size);
        chunk->Bytes.reset(new char[chunk->Capacity]);  // NOLINT(cppcoreguidelines-owning-memory)
    }
    // The chunk it replaces is idle once its last copy is out (copyDone).
    if (current_ != nullptr && current_->Live == 0) idle_.push_back(current_);
    current_ = chunk;
    return *chunk;
}

void Ring::copyDone(CopyChunk& chunk) {
    if (--chunk.Live != 0) return;
    chunk.Used = 0;
    if (&chunk != current_) idle_.push_back(&chunk);
}

size_t Ring::SendCopy(RingSlot& slot, const iovec* pieces, int count) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
    size_t size = std::min(total, CopyLimit);
    if (slot.Sending) {
        // Joins only the copy still queued that ends where the chunk is filled to.
        if (!slot.Copied || slot.Queued == nullptr || slot.QueuedAt != submissions_ ||
            slot.Chunk != current_ ||
            slot.Out + slot.OutSize != current_->Bytes.get() + current_->Used) {
            return 0;
        }
        size = std::min(
            {size, CopyLimit - (slot.OutSize - slot.OutAt), current_->Capacity - current_->Used});
        if (size == 0) return 0;
    } else {
        CopyChunk& chunk = chunkFor(size);
        slot.Chunk = &chunk;
        slot.Out = chunk.Bytes.get() + chunk.Used;
        slot.OutAt = 0;
        slot.OutSize = 0;
        ++chunk.Live;
    }
    char* into = slot.Out + slot.OutSize;
    size_t left = size;
    for (int i = 0; i < count && left != 0; ++i) {
        const size_t n = std::min(pieces[i].iov_len, left);
        std::memcpy(into, pieces[i].iov_base, n);
        into += n;
        left -= n;
    }
    slot.OutSize += size;
    slot.Chunk->Used += size;
    if (slot.Sending) {
        slot.Queued->len = static_cast<unsigned>(slot.OutSize - slot.OutAt);
    } else {
        slot.Copied = true;
        slot.Sending = true;
        sendCopied(slot);
    }
    return size;
}

void Ring::sendCopied(RingSlot& slot) {
    io_uring_sqe* entry = sqe();
    io_uring_prep_send(entry, slot.Fd, slot.Out + slot.OutAt, slot.OutSize - slot.OutAt,
                       MSG_NOSIGNAL | MSG_WAITALL);
    slot.Queued = entry;
    slot.QueuedAt = submissions_;
    queued(entry, slot, SendOp);
}

void Ring::SendPieces(RingSlot& slot, iovec* pieces, int count) {
    slot.Message = msghdr{};
    slot.Message.msg_iov = pieces;
    slot.Message.msg_iovlen = static_cast<size_t>(count);
    slot.Copied = false;
    slot.Sending = true;
    io_uring_sqe* entry = sqe();
    io_uring_prep_sendmsg(entry, slot.Fd, &slot.Message, MSG_NOSIGNAL | MSG_WAITALL);
    queued(entry, slot, SendOp);
}

void Ring::Submit() {
    if (io_uring_sq_ready(&ring_) != 0) submit();
}

void Ring::Drain() {
    starved_.clear();
    unsigned pending = 0;
    for (const auto& slot : slots_) pending += static_cast<unsigned>(slot->InRing);
    if (pending == 0) return;
    io_uring_sqe* entry = sqe();
    if (entry == nullptr) return;
    io_uring_prep_cancel64(entry, 0, IORING_ASYNC_CANCEL_ANY);
    io_uring_sqe_set_data64(entry, 0);  // no slot's
    __kernel_timespec wait{.tv_sec = 0, .tv_nsec = 100'000'000};
    for (int round = 0; pending != 0 && round < 10; ++round) {
        io_uring_cqe* cqe = nullptr;
        io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &wait, nullptr);
        unsigned head = 0;
        unsigned taken = 0;
        io_uring_for_each_cqe(&ring_, head, cqe) {
            if (cqe->user_data != 0 && pending != 0) --pending;
            ++taken;
        }
        io_uring_cq_advance(&ring_, taken);
    }
}

void Ring::Reap(EdgeLoop& loop, bool enter) {
    inTurn_ = true;
    if (enter) {
        ++submissions_;
        io_uring_submit_and_get_events(&ring_);
    }
    for (;;) {
        unsigned head = 0;
        unsigned taken = 0;
        io_uring_cqe* cqe = nullptr;
        io_uring_for_each_cqe(&ring_, head, cqe) {
            complete(*cqe, loop);
            ++taken;
        }
        if (taken == 0) break;
        io_uring_cq_advance(&ring_, taken);
        if (io_uring_cq_has_overflow(&ring_)) io_uring_get_events(&ring_);
    }
    // A receive may have found no buffer in a system call made before the
    // buffers it missed came back, so that none comes back after it: with
    // every completion taken, what the slots do not hold is the kernel's.
    rearmStarved(BufferCount - held_);
}

bool Ring::Finish() {
    Submit();
    inTurn_ = false;
    return io_uring_cq_ready(&ring_) != 0;
}

void Ring::complete(const io_uring_cqe& cqe, EdgeLoop& loop) {
    // The slot's address, its operation in the low bits (tag).
    auto* slot =
        reinterpret_cast<RingSlot*>(cqe.user_data & ~OpMask);  // NOLINT(performance-no-int-to-ptr)
    const uint64_t op = cqe.user_data & OpMask;
    const int result = cqe.res;
    --slot->InRing;
    if (op == ReceiveOp) {
        slot->Armed = false;
        if (result > 0 && (cqe.flags & IORING_CQE_F_BUFFER) != 0) {
            slot->Buffer = static_cast<int>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
            ++held_;
            slot->At = 0;
            slot->Size = static_cast<uint32_t>(result);
        } else {
            if ((cqe.flags & IORING_CQE_F_BUFFER) != 0)
                giveBack(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
            if (result == -ENOBUFS) {
                slot->Starved = true;
                starved_.push_back(slot);
            } else if (result == 0) {
                slot->Ended = true;
            } else if (result < 0 && result != -ECANCELED) {
                slot->Ended = true;
                slot->ReadError = -result;
            }
        }
        if (slot->Owner != nullptr) {
            slot->Owner->onRingReceived(loop);
        } else if (slot->Buffer >= 0) {
            GiveBack(*slot);
        }
    } else if (op == SendOp) {
        if (slot->Copied && result >= 0 &&
            slot->OutAt + static_cast<size_t>(result) < slot->OutSize && slot->Fd >= 0) {
            // Short: the rest goes after it.
            slot->OutAt += static_cast<size_t>(result);
            sendCopied(*slot);
        } else {
            slot->Sending = false;
            if (slot->Copied) {
                copyDone(*slot->Chunk);
                slot->Chunk = nullptr;
                slot->Out = nullptr;
                if (result < 0) slot->SendError = -result;
            }
            if (slot->Owner != nullptr) slot->Owner->onRingSent(loop, result);
        }
    }
    if (slot->Owner == nullptr && slot->InRing == 0) free(*slot);
}

}  // namespace vimbra_plugin::platform::http::detail
