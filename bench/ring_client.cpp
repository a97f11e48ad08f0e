// SPDX-License-Identifier: Apache-2.0
#include "bench/ring_client.h"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "support/format.h"

namespace bench {

namespace {

// The rings as the kernel maps them; unmapped and closed on the way out.
class Ring {
 public:
  // Runs request/reply round trips over an io_uring set up by raw system calls. RingRoundTrips
  // opens a Ring, then for each trip queues a sendmsg and a recvmsg, and SubmitAndWait hands both
  // to the kernel and collects their completions. Open must succeed before Queue or SubmitAndWait
  // is called, since it fills the ring pointers they use. What a failed Open had already mapped or
  // opened is released with the Ring.
  ~Ring() {
    if (sqes_) munmap(sqes_, sqesBytes_);
    if (cq_) munmap(cq_, cqBytes_);
    if (sq_) munmap(sq_, sqBytes_);
    if (fd_ >= 0) close(fd_);
  }

  bool Open(std::string& error) {
    io_uring_params p{};
    fd_ = static_cast<int>(syscall(__NR_io_uring_setup, 8, &p));
    if (fd_ < 0) return Fail(error, "io_uring_setup");
    // A time-out on the wait, so that a lost datagram cannot hang the run.
    if (!(p.features & IORING_FEAT_EXT_ARG)) {
      error = "io_uring without a wait time-out (a kernel older than 5.11)";
      return false;
    }
    // The index array is the last part of the submission ring and the entries are the last part of
    // the completion ring, so offset plus array size is the length to map.
    sqBytes_ = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    cqBytes_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    sq_ = Map(sqBytes_, IORING_OFF_SQ_RING);
    cq_ = Map(cqBytes_, IORING_OFF_CQ_RING);
    sqesBytes_ = p.sq_entries * sizeof(io_uring_sqe);
    sqes_ = static_cast<io_uring_sqe*>(Map(sqesBytes_, IORING_OFF_SQES));
    if (!sq_ || !cq_ || !sqes_) return Fail(error, "mmap of the io_uring");
    // Heads and tails are shared with the kernel and stay pointers; the masks do not change after
    // set-up and are copied.
    sqTail_ = At<unsigned>(sq_, p.sq_off.tail);
    sqMask_ = *At<unsigned>(sq_, p.sq_off.ring_mask);
    sqArray_ = At<unsigned>(sq_, p.sq_off.array);
    cqHead_ = At<unsigned>(cq_, p.cq_off.head);
    cqTail_ = At<unsigned>(cq_, p.cq_off.tail);
    cqMask_ = *At<unsigned>(cq_, p.cq_off.ring_mask);
    cqes_ = At<io_uring_cqe>(cq_, p.cq_off.cqes);
    return true;
  }

  // The tail counts on without wrapping to the ring size, and the mask picks the slot: with 8
  // entries, tail 9 uses slot 1. The caller fills the entry after the tail has moved, which works
  // because set-up asked for no polling thread: the kernel reads entries only at io_uring_enter.
  io_uring_sqe& Queue() {
    const unsigned tail = *sqTail_;
    const unsigned index = tail & sqMask_;
    io_uring_sqe& sqe = sqes_[index];
    std::memset(&sqe, 0, sizeof sqe);
    sqArray_[index] = index;
    __atomic_store_n(sqTail_, tail + 1, __ATOMIC_RELEASE);
    return sqe;
  }

  // Submits what is queued and waits for `wanted` completions or the
  // time-out; returns the results by user_data (1 and 2), or false.
  bool SubmitAndWait(unsigned submit, unsigned wanted, int results[3], std::string& error) {
    __kernel_timespec patience{5, 0};
    io_uring_getevents_arg arg{};
    arg.ts = reinterpret_cast<uint64_t>(&patience);
    unsigned seen = 0;
    while (seen < wanted) {
      const long rc = syscall(__NR_io_uring_enter, fd_, submit, wanted - seen,
                              IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG, &arg, sizeof arg);
      // After a time-out or a signal there may still be completions to take, so these two go on to
      // the ring.
      if (rc < 0 && errno != ETIME && errno != EINTR) return Fail(error, "io_uring_enter");
      // The first call took the queued entries; later turns only wait.
      submit = 0;
      unsigned head = *cqHead_;
      // Acquire pairs with the kernel's release of the tail, so the entries up to it are fully
      // written before they are read.
      const unsigned tail = __atomic_load_n(cqTail_, __ATOMIC_ACQUIRE);
      // A time-out counts only with an empty ring; if a completion came, the loop takes it and
      // waits afresh.
      const bool timedOut = rc < 0 && errno == ETIME && head == tail;
      for (; head != tail; ++head) {
        const io_uring_cqe& cqe = cqes_[head & cqMask_];
        if (cqe.user_data < 3) results[cqe.user_data] = cqe.res;
        ++seen;
      }
      // Gives the slots back to the kernel, so it must follow the last read of them.
      __atomic_store_n(cqHead_, head, __ATOMIC_RELEASE);
      if (timedOut) {
        error = "no echo within 5 s";
        return false;
      }
    }
    return true;
  }

 private:
  void* Map(size_t bytes, off_t what) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, what);
    return p == MAP_FAILED ? nullptr : p;
  }
  template <typename T>
  static T* At(void* base, unsigned offset) {
    return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
  }
  static bool Fail(std::string& error, const char* what) {
    error = StrPrintf("%s: %s", what, std::strerror(errno));
    return false;
  }

  int fd_ = -1;
  void* sq_ = nullptr;
  void* cq_ = nullptr;
  io_uring_sqe* sqes_ = nullptr;
  size_t sqBytes_ = 0, cqBytes_ = 0, sqesBytes_ = 0;
  unsigned* sqTail_ = nullptr;
  unsigned sqMask_ = 0;
  unsigned* sqArray_ = nullptr;
  unsigned* cqHead_ = nullptr;
  unsigned* cqTail_ = nullptr;
  unsigned cqMask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
};

}  // namespace

bool RingRoundTrips(int fd, const sockaddr_in& to, const std::string& request, uint64_t count,
                    std::string& error) {
  Ring ring;
  if (!ring.Open(error)) return false;
  sockaddr_in peer = to;
  iovec out{const_cast<char*>(request.data()), request.size()};
  msghdr sendHeader{};
  sendHeader.msg_name = &peer;
  sendHeader.msg_namelen = sizeof peer;
  sendHeader.msg_iov = &out;
  sendHeader.msg_iovlen = 1;
  char buffer[2048];
  sockaddr_in from{};
  iovec in{buffer, sizeof buffer};
  msghdr receiveHeader{};
  receiveHeader.msg_iov = &in;
  receiveHeader.msg_iovlen = 1;
  // user_data 1 is the send, 2 the receive.
  auto queue = [&](uint8_t opcode, msghdr& header, uint64_t userData) {
    io_uring_sqe& sqe = ring.Queue();
    sqe.opcode = opcode;
    sqe.fd = fd;
    sqe.addr = reinterpret_cast<uint64_t>(&header);
    sqe.len = 1;
    sqe.user_data = userData;
  };
  for (uint64_t i = 0; i < count; ++i) {
    // The two requests are not linked and may complete in either order; user_data tells them
    // apart.
    queue(IORING_OP_SENDMSG, sendHeader, 1);
    receiveHeader.msg_name = &from;
    // The kernel writes the length of the sender's address here, so it is set again for each
    // receive.
    receiveHeader.msg_namelen = sizeof from;
    queue(IORING_OP_RECVMSG, receiveHeader, 2);
    int results[3] = {0, 0, 0};
    if (!ring.SubmitAndWait(2, 2, results, error)) return false;
    // A completion carries a negative errno on failure, hence the minus sign for strerror; a
    // failed send is told before a failed receive.
    if (results[1] < 0 || results[2] < 0) {
      error = StrPrintf("round trip %llu: %s", static_cast<unsigned long long>(i),
                        std::strerror(-(results[1] < 0 ? results[1] : results[2])));
      return false;
    }
  }
  return true;
}

}  // namespace bench
