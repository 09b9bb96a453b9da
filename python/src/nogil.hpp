// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Holders whose destructor may wait (a port's linger, a node going offline, a thread
// joined) let other Python threads run meanwhile.
#include <pybind11/pybind11.h>

#include <memory>

namespace qel::python {

template <class T>
struct nogil_delete {
    void operator()(T* p) const
    {
        pybind11::gil_scoped_release nogil;
        delete p;
    }
};

template <class T>
using nogil_ptr = std::unique_ptr<T, nogil_delete<T>>;

}  // namespace qel::python
