/*
 * Binds four LAPACK Fortran routines from a shared library and forwards the lapack:: wrappers'
 * arguments to them. Each wrapper calls api(), which returns the bound table through loadedApi.
 * Each wrapper appends the hidden lengths of its character arguments.
 */
#include "base/lapack.h"

#include <cstddef>

#include "base/dynamic_library.h"

#ifndef RAVELITH_LAPACK_SONAME
// The default library name; a build can define another.
#define RAVELITH_LAPACK_SONAME "liblapack.so.3"
#endif

namespace {

// The Fortran entry points.  A character argument's length follows all the
// others as a hidden size_t (gfortran's convention); every one here is a
// single letter.
struct LapackApi {
    void (*dgesvd_)(const char*, const char*, const int*, const int*, double*, const int*, double*, double*, const int*,
                    double*, const int*, double*, const int*, int*, size_t, size_t);
    void (*dpotrf_)(const char*, const int*, double*, const int*, int*, size_t);
    void (*dpotri_)(const char*, const int*, double*, const int*, int*, size_t);
    // dgetrf takes no character argument, so it has no hidden length.
    void (*dgetrf_)(const int*, const int*, double*, const int*, int*, int*);

    explicit LapackApi(const DynamicLibrary& lib)
    {
        lib.bind(dgesvd_, "dgesvd_");
        lib.bind(dpotrf_, "dpotrf_");
        lib.bind(dpotri_, "dpotri_");
        lib.bind(dgetrf_, "dgetrf_");
    }
};

// Every wrapper goes through this, so the library is first needed on the first LAPACK call.
const LapackApi& api() { return loadedApi<LapackApi>(RAVELITH_LAPACK_SONAME, "liblapack3"); }

} // namespace

namespace lapack {

void dgesvd(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
            double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* info)
{
    // The trailing 1s are the lengths of jobu and jobvt, one letter each.
    api().dgesvd_(jobu, jobvt, m, n, a, lda, s, u, ldu, vt, ldvt, work, lwork, info, 1, 1);
}

void dpotrf(const char* uplo, const int* n, double* a, const int* lda, int* info)
{
    api().dpotrf_(uplo, n, a, lda, info, 1);
}

void dpotri(const char* uplo, const int* n, double* a, const int* lda, int* info)
{
    api().dpotri_(uplo, n, a, lda, info, 1);
}

void dgetrf(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info)
{
    api().dgetrf_(m, n, a, lda, ipiv, info);
}

} // namespace lapack
