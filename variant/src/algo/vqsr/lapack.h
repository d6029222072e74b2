// The LAPACK routines the recalibration models call (Debian's liblapack).
// Matrices are passed in row-major storage: with uplo "L" the routines work
// on what is, row-major, the upper triangle.
#pragma once

extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
}
