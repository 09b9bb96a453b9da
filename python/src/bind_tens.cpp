// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The TENS form with numpy arrays: append copies an array into one frame, at gives back a
// read-only view of the frame (or a copy) with the tensor's dtype and shape.
#include "common.hpp"

#include "qel/tens.hpp"

#include <pybind11/numpy.h>

namespace qel::python {

namespace {

// Keeps a message alive and pins its payload while a numpy view of a frame lives.
struct PayloadView {
    // The member msg is used, not m, which has been moved from by the time the body runs. The
    // reference held in msg keeps the Message alive until drop_view has run in the destructor.
    explicit PayloadView(py::object m) : msg(std::move(m)) { add_view(msg.cast<const Message&>()); }
    ~PayloadView() { drop_view(msg.cast<const Message&>()); }
    // Each object stands for one add_view and one drop_view; a copy would drop the same view
    // twice.
    PayloadView(const PayloadView&) = delete;
    PayloadView& operator=(const PayloadView&) = delete;
    py::object msg;
};

// The element type letter for a numpy dtype, as type_name gives it for the C++ type.
const char* letter(const py::dtype& dt)
{
    // The kind characters of numpy and the letters agree for these five. Everything else, such as
    // object, string or datetime arrays, becomes "?", which prepared() refuses.
    switch (dt.kind()) {
    case 'f': return "f";
    case 'i': return "i";
    case 'u': return "u";
    case 'b': return "b";
    case 'c': return "c";
    default: return "?";
    }
}

// The numpy dtype of a letter and word size; none when numpy has no such type.
std::optional<py::dtype> dtype_of(const std::string& tn, std::size_t word)
{
    // The key is the letter with the size of a whole element in bytes, so a complex number counts
    // both its parts: {"c", 8} is complex64, two 4-byte floats.
    static const std::map<std::pair<std::string, std::size_t>, const char*> table = {
        {{"f", 2}, "float16"},  {{"f", 4}, "float32"},    {{"f", 8}, "float64"},
        {{"f", 16}, "longdouble"}, {{"i", 1}, "int8"},    {{"i", 2}, "int16"},
        {{"i", 4}, "int32"},    {{"i", 8}, "int64"},      {{"u", 1}, "uint8"},
        {{"u", 2}, "uint16"},   {{"u", 4}, "uint32"},     {{"u", 8}, "uint64"},
        {{"b", 1}, "bool"},     {{"c", 8}, "complex64"},  {{"c", 16}, "complex128"},
        {{"c", 32}, "clongdouble"}};
    const auto it = table.find({tn, word});
    if (it == table.end()) return std::nullopt;
    py::dtype dt(it->second);
    // Where longdouble is not 16 bytes wide, {"f", 16} passes the lookup but fails here, and the
    // caller reports that numpy has no type for it instead of reading elements at the wrong
    // stride.
    if (static_cast<std::size_t>(dt.itemsize()) != word) return std::nullopt;  // longdouble varies
    return dt;
}

// Formats a shape for error messages: {2, 3} gives "[2, 3]", and the empty shape of a 0-d tensor
// gives "[]".
std::string shape_text(const std::vector<std::size_t>& shape)
{
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

// The array as the frame will hold it: native byte order, C order.
py::array prepared(const py::object& data)
{
    py::module_ np = py::module_::import("numpy");
    // asarray returns an existing array as it is, without a copy, which is what lets copy=False
    // lend the caller's own memory; lists and scalars become new arrays.
    py::array a = np.attr("asarray")(data);
    const py::dtype dt = a.dtype();
    if (std::string(letter(dt)) == "?")
        throw py::type_error("qel.tens.append: dtype " + py::str(static_cast<py::handle>(dt)).cast<std::string>() +
                             " is no number type (kinds f, i, u, b, c)");
    // The letter and word size passed to tens::append say nothing of byte order, so a big-endian
    // array on a little-endian machine is converted here. astype keeps the memory layout where it
    // can, so the order check has to follow.
    if (!dt.attr("isnative").cast<bool>()) a = a.attr("astype")(dt.attr("newbyteorder")("="));
    // A transposed or strided array is packed into C order here. ascontiguousarray would turn a
    // 0-d array into a 1-d one, but a 0-d array is contiguous already and skips this step.
    if (!(a.flags() & py::array::c_style)) a = np.attr("ascontiguousarray")(a);
    return a;
}

void append_array(Message& msg, const py::object& data, const py::object& metadata, bool copy)
{
    const py::array a = prepared(data);
    // A 0-d array gives an empty shape, which at_array reads back as one element.
    std::vector<std::size_t> shape(a.shape(), a.shape() + a.ndim());
    // With copy the bytes go into memory the frame owns. Without it the frame borrows the memory
    // of a, which is the caller's array or, after a conversion, the new one made by prepared().
    zmq::message_t frame = copy ? zmq::message_t(a.data(), static_cast<std::size_t>(a.nbytes())) : to_frame(a, false);
    // The metadata is converted before tens::append is entered, so metadata that to_json refuses
    // leaves the message unchanged.
    tens::append(msg, std::move(frame), shape, static_cast<std::size_t>(a.itemsize()), letter(a.dtype()),
                 to_json(metadata));
}

// Takes the message as a Python object, not as a Message reference, because a view needs a Python
// reference to keep it alive.
py::array at_array(const py::object& msg_obj, std::size_t index, bool copy)
{
    const Message& msg = msg_obj.cast<const Message&>();
    const json lobj = msg.label_object();
    // Points into lobj, which therefore has to stay in scope for as long as entry is used.
    const json* entry = nullptr;
    if (lobj.is_object() && lobj.contains(tens::form)) {
        const json& tensors = lobj.at(tens::form).at("tensors");
        if (index < tensors.size()) entry = &tensors.at(index);
    }
    // A label without the form, an index past the end and a null entry all end here as IndexError.
    if (entry == nullptr || entry->is_null())
        throw py::index_error("qel.tens.at: the message has no tensor " + std::to_string(index));
    const zmq::message_t& frame = tens::at(msg, index);
    // An entry without "part" describes the payload frame at its own index. With two payload
    // frames, a part of 2 is refused below, since valid numbers are 0 and 1.
    const std::size_t part = entry->contains("part") ? entry->at("part").get<std::size_t>() : index;
    if (part >= msg.payload().size())
        throw py::value_error("qel.tens.at: tensor " + std::to_string(index) + " names payload frame " +
                              std::to_string(part) + " of " + std::to_string(msg.payload().size()));
    const auto shape = entry->at("shape").get<std::vector<std::size_t>>();
    const auto word = entry->at("word").get<std::size_t>();
    const auto tn = entry->at("dtype").get<std::string>();
    const auto dt = dtype_of(tn, word);
    if (!dt)
        throw py::type_error("qel.tens.at: tensor " + std::to_string(index) + " has dtype '" + tn +
                             "' of word " + std::to_string(word) + ", which numpy has no type for");
    // Starts at one element and multiplies by each dimension: word 8 and shape [2, 3] need 48
    // bytes, a 0-d tensor needs just word, and a dimension of 0 makes it 0. The frame must match
    // exactly, as the array built below reads that many bytes from it.
    std::size_t need = word;
    for (auto d : shape) need *= d;
    if (frame.size() != need)
        throw py::value_error("qel.tens.at: tensor " + std::to_string(index) + " has a frame of " +
                              std::to_string(frame.size()) + " bytes; its shape " + shape_text(shape) +
                              " of word " + std::to_string(word) + " needs " + std::to_string(need));
    std::vector<py::ssize_t> dims(shape.begin(), shape.end());
    // A tensor without elements takes this path even with copy=False, so it pins nothing.
    if (copy || need == 0) return py::array(*dt, dims, frame.data());  // no base: numpy copies
    // Python owns the guard from here on. As the base of the array it lives as long as the array
    // and any slices made from it, and its destructor then drops the view.
    py::object guard = py::cast(std::make_unique<PayloadView>(msg_obj));
    py::array view(*dt, dims, frame.data(), guard);
    // pybind11 marks an array over a base of this kind writeable, so the flag is cleared by hand
    // to keep Python from writing into the message's frame.
    py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return view;
}

}  // namespace

void bind_tens(py::module_& m)
{
    // Registered without a constructor, so Python code cannot make one; the py::cast of the guard
    // in at_array needs the type to be known.
    py::class_<PayloadView>(m, "_PayloadView");  // the base of the arrays at() returns

    py::module_ t = m.def_submodule("tens", "The TENS form: numpy arrays in payload frames.");
    t.attr("form") = tens::form;
    t.def("type_name", [](const py::object& dt) { return std::string(letter(py::dtype::from_args(dt))); },
          py::arg("dtype"), "'f', 'i', 'u', 'b', 'c' or '?' for a numpy dtype.");
    // Shape, word size and letter go on as the caller gives them, with no numpy array to derive
    // them from; at() compares them with the frame size when the tensor is read.
    t.def(
        "append",
        [](Message& msg, const py::buffer& data, const std::vector<std::size_t>& shape, std::size_t word_size,
           const std::string& tn, const Anything& metadata, bool copy) {
            tens::append(msg, to_frame(data, copy), shape, word_size, tn.c_str(), to_json(metadata));
        },
        py::arg("msg"), py::arg("data"), py::arg("shape"), py::arg("word_size"), py::arg("tn"),
        py::arg("metadata") = py::none(), py::kw_only(), py::arg("copy") = true,
        "The C++ form: one frame (bytes-like; copied, or lent with copy=False) described by shape, "
        "word size and letter.");
    t.def("append", &append_array, py::arg("msg"), py::arg("array"), py::arg("metadata") = py::none(),
          py::kw_only(), py::arg("copy") = true,
          "Adds one tensor: the array (any number dtype, complex included; any shape, 0-d included) "
          "as a payload frame and its entry in the label; the form becomes TENS. copy=False lends the "
          "array's memory instead of copying it (an array that is not native and C-contiguous is "
          "converted first, and the conversion is lent).");
    t.def("at", &at_array, py::arg("msg"), py::arg("index"), py::arg("copy") = false,
          "The index-th tensor as a numpy array of its dtype and shape: a read-only view of the "
          "frame that keeps the message alive (copy=True: a writable copy). IndexError when the "
          "message has no such tensor, ValueError when the frame's size does not match.");
    // Returns the raw bytes without looking at dtype or shape, so it also serves tensors whose
    // type numpy lacks. The bytes are a copy and pin nothing.
    t.def(
        "frame",
        [](const Message& msg, std::size_t index) { return to_bytes(tens::at(msg, index)); },
        py::arg("msg"), py::arg("index"), "The index-th tensor's frame as bytes; b'' when there is none.");
}

}  // namespace qel::python
