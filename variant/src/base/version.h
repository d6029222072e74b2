// The product's version, written into output headers (@PG VN, VCF
// command-line lines) and printed by the driver.
#pragma once

inline constexpr char kProductVersion[] = "ravelith-genomics-202010.02";
