// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Frames that lend a Python object's memory instead of copying it (copy=False), as pyzmq's
// zero-copy sends do. The frame holds a buffer export of the object, so the object lives
// and its memory stays put until the frame is freed. The messaging library frees a frame on
// whichever thread drops it last, with or without the GIL, possibly one of its own I/O
// threads: such a thread never touches Python. It queues the export, and the queue is
// emptied under the GIL: at once when the freeing thread holds it, else from a pending call
// Python runs on its main thread soon after (Py_AddPendingCall needs no GIL), and at every
// lend. Once the interpreter is going down (atexit), exports still queued or freed later are
// left alone: the process is ending and Python may not be called any more.
#include "common.hpp"

#include <mutex>
#include <vector>

namespace qel::python {

namespace {

struct Lent {
    Py_buffer view;
};

struct ReleaseQueue {
    std::mutex mutex;
    std::vector<Lent*> items;
    bool scheduled = false;  // a pending call is on its way
    bool closed = false;     // the interpreter is going down
};

// Never destroyed: the library's threads may free a frame after static destruction began.
ReleaseQueue& queue()
{
    static auto* q = new ReleaseQueue;  // NOLINT: deliberately outlives everything
    return *q;
}

void release_now(Lent* lent)
{
    PyBuffer_Release(&lent->view);
    delete lent;  // NOLINT: the frame's hint, owned here since lend()
}

std::size_t drain()
{
    std::vector<Lent*> items;
    {
        const std::lock_guard<std::mutex> lock(queue().mutex);
        if (queue().closed) return 0;
        items.swap(queue().items);
        queue().scheduled = false;
    }
    for (Lent* l : items) release_now(l);
    return items.size();
}

int pending_drain(void*)
{
    drain();
    return 0;
}

void free_lent(void*, void* hint)
{
    auto* lent = static_cast<Lent*>(hint);
    ReleaseQueue& q = queue();
    {
        const std::lock_guard<std::mutex> lock(q.mutex);
        if (q.closed) return;  // leaked on purpose: Python may be gone
        if (PyGILState_Check() == 0) {
            q.items.push_back(lent);
            if (!q.scheduled) q.scheduled = Py_AddPendingCall(&pending_drain, nullptr) == 0;
            return;
        }
    }
    // Outside the lock: releasing may free other lent frames (an object whose last owner
    // was this frame), which come back here.
    release_now(lent);
}

}  // namespace

zmq::message_t to_frame(const py::handle& data, bool copy)
{
    if (copy) {
        Py_buffer view;
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
        zmq::message_t frame(view.buf, static_cast<std::size_t>(view.len));
        PyBuffer_Release(&view);
        return frame;
    }
    drain();
    auto lent = std::make_unique<Lent>();
    if (PyObject_GetBuffer(data.ptr(), &lent->view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    const auto size = static_cast<std::size_t>(lent->view.len);
    if (size == 0) {  // nothing to lend
        PyBuffer_Release(&lent->view);
        return zmq::message_t();
    }
    void* buf = lent->view.buf;
    zmq::message_t frame(buf, size, &free_lent, lent.get());
    lent.release();  // the frame's now
    return frame;
}

std::size_t release_lent() { return drain(); }

void close_lending()
{
    drain();
    const std::lock_guard<std::mutex> lock(queue().mutex);
    queue().closed = true;
}

}  // namespace qel::python
