// The LAPACK routines of the copy-number code (Debian's liblapack), called
// with Fortran's convention: every argument by address, matrices column-major.
#pragma once

extern "C" {
// Singular value decomposition A = U S V^T of an m x n matrix.
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
             double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* info);
}
