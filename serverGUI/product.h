/*
 * product.h - the product version and build that the About text and the
 * crash notice both name.
 */
#ifndef PRODUCT_H
#define PRODUCT_H

inline constexpr char kProductVersion[] = "5.2";
inline constexpr char kBuildNumber[] = "23881";

#endif
