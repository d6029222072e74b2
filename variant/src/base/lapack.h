// The LAPACK routines the models call, from Debian's liblapack (opened on
// first use: base/dynamic_library.h).  Arguments are those of the Fortran
// routines; matrices are column-major as LAPACK sees them.  Throws
// RuntimeError when the library cannot be loaded.
#pragma once

namespace lapack {
void dgesvd(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
            double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* info);
void dpotrf(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotri(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dgetrf(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
} // namespace lapack
