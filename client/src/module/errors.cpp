#include "errors.hpp"

#include <string>

namespace murlo::client::module {

namespace {

// Lives as long as the process: the module is never unloaded.
PyObject* panic_type = nullptr;

PyObject* raise_with(PyObject* type, std::string_view message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text == nullptr) return nullptr;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
    return nullptr;
}

}  // namespace

bool init_errors() {
    if (panic_type != nullptr) return true;
    panic_type = PyErr_NewExceptionWithDoc(
        "_murlo.PanicException", "An internal invariant of the module failed during a call; the call was abandoned.",
        PyExc_BaseException, nullptr);
    return panic_type != nullptr;
}

PyObject* raise_runtime(std::string_view message) { return raise_with(PyExc_RuntimeError, message); }

PyObject* raise_value(std::string_view message) { return raise_with(PyExc_ValueError, message); }

PyObject* raise_panic(std::string_view message) {
    return raise_with(panic_type != nullptr ? panic_type : PyExc_SystemError, message);
}

namespace {

// Whether this is the interpreter's main thread, the one that runs signal
// handlers, by the threading module's account. Before that module is
// imported, or when it cannot tell, the answer is yes: asking a thread that
// runs no handlers costs only a brief hold of the interpreter lock.
bool on_main_thread() {
    PyObject* name = PyUnicode_FromString("threading");
    if (name == nullptr) {
        PyErr_Clear();
        return true;
    }
    PyObject* threading = PyImport_GetModule(name);
    Py_DECREF(name);
    if (threading == nullptr) {
        PyErr_Clear();
        return true;
    }
    PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr);
    Py_DECREF(threading);
    PyObject* ident = main != nullptr ? PyObject_GetAttrString(main, "ident") : nullptr;
    Py_XDECREF(main);
    const unsigned long main_ident = ident != nullptr ? PyLong_AsUnsignedLong(ident) : 0;
    Py_XDECREF(ident);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return true;
    }
    return main_ident == PyThread_get_thread_ident();
}

}  // namespace

runtime::Interrupt signal_check() {
    if (!on_main_thread()) return {};
    // The thread state that this call is about to let go of, and takes back
    // for each check: the handler's exception stays set in it.
    PyThreadState* const thread = PyThreadState_Get();
    return [thread] {
        PyEval_RestoreThread(thread);
        const bool raised = PyErr_CheckSignals() != 0;
        PyEval_SaveThread();
        return raised;
    };
}

PyObject* interrupted() {
    // Only a handler's exception ends a wait; never return null without one.
    if (!PyErr_Occurred()) return raise_panic("a blocking call was interrupted without an exception");
    return nullptr;
}

}  // namespace murlo::client::module
