// A system library opened when a feature first needs it.
//
// HDF5, XGBoost and LAPACK bring dozens of further libraries with them
// (HDF5 alone pulls in curl, GnuTLS and Kerberos).  Linked at build time they
// are mapped and relocated at every start of the driver, which then costs a
// run several times what the run itself may need; opened here, only the runs
// that use them pay.  A library stays loaded until the process ends.
#pragma once

class DynamicLibrary {
public:
    // Opens the library of that soname; throws RuntimeError naming it and the
    // Debian package that provides it when it cannot be loaded.
    DynamicLibrary(const char* soname, const char* package);
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // The address of a symbol of the library; throws RuntimeError when the
    // library has none of that name.
    void* symbol(const char* name) const;

    // The address of a variable of the library as the library itself uses
    // it: a program that also links the library at build time holds its own
    // copy of the variable, which the library then reads and writes.
    // Throws RuntimeError as symbol().
    void* variable(const char* name) const;

    // Sets fn to the function `name` of the library (declared with the
    // library's own prototype, so a call through it is type-checked).
    template <class F>
    void bind(F*& fn, const char* name) const
    {
        fn = reinterpret_cast<F*>(symbol(name));
    }

    const char* soname() const { return soname_; }

private:
    void* handle_ = nullptr;
    const char* soname_;
    const char* package_;
};

// The function table Api of a library, built on the first call by
// Api(const DynamicLibrary&) from the library of that soname.  A failed load
// throws RuntimeError and is tried again by the next call.
template <class Api>
const Api& loadedApi(const char* soname, const char* package)
{
    static const DynamicLibrary lib(soname, package);
    static const Api table(lib);
    return table;
}
