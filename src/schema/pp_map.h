// MIRVEL_PP_MAP(m, a, b, c) expands to m(a), m(b), m(c): how a record lists its fields once.
// Generated for up to 32 arguments.
#pragma once

// clang-format off
#define MIRVEL_PP_CAT_(a, b) a##b
// The extra level makes the preprocessor expand both arguments before pasting. MIRVEL_PP_NARG(...)
// therefore becomes a number before it is joined to MIRVEL_PP_MAP_; a direct `##` would paste the
// macro's name itself.
#define MIRVEL_PP_CAT(a, b) MIRVEL_PP_CAT_(a, b)
// Yields its 33rd argument, whatever the 32 before it are.
#define MIRVEL_PP_ARG_N(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, _20, _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, N, ...) N
// The countdown after the caller's arguments moves right by one for each argument given, so the
// 33rd slot holds the count. For example, NARG(a, b) becomes ARG_N(a, b, 32, ..., 2, 1), whose
// 33rd argument is 2.
#define MIRVEL_PP_NARG(...) MIRVEL_PP_ARG_N(__VA_ARGS__, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1)
// Pastes the count onto the name to pick the step. For example, MAP(m, a, b, c) becomes
// MIRVEL_PP_MAP_3(m, a, b, c).
#define MIRVEL_PP_MAP(m, ...) MIRVEL_PP_CAT(MIRVEL_PP_MAP_, MIRVEL_PP_NARG(__VA_ARGS__))(m, __VA_ARGS__)
// The last step has no comma after it, so the result is a plain comma-separated list, such as an
// initialiser or an argument list.
#define MIRVEL_PP_MAP_1(m, a) m(a)
// Each step applies `m` to its first argument and passes the rest to the step one below. For
// example, MAP_2(m, x, y) gives m(x), m(y).
#define MIRVEL_PP_MAP_2(m, a, ...) m(a), MIRVEL_PP_MAP_1(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_3(m, a, ...) m(a), MIRVEL_PP_MAP_2(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_4(m, a, ...) m(a), MIRVEL_PP_MAP_3(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_5(m, a, ...) m(a), MIRVEL_PP_MAP_4(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_6(m, a, ...) m(a), MIRVEL_PP_MAP_5(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_7(m, a, ...) m(a), MIRVEL_PP_MAP_6(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_8(m, a, ...) m(a), MIRVEL_PP_MAP_7(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_9(m, a, ...) m(a), MIRVEL_PP_MAP_8(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_10(m, a, ...) m(a), MIRVEL_PP_MAP_9(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_11(m, a, ...) m(a), MIRVEL_PP_MAP_10(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_12(m, a, ...) m(a), MIRVEL_PP_MAP_11(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_13(m, a, ...) m(a), MIRVEL_PP_MAP_12(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_14(m, a, ...) m(a), MIRVEL_PP_MAP_13(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_15(m, a, ...) m(a), MIRVEL_PP_MAP_14(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_16(m, a, ...) m(a), MIRVEL_PP_MAP_15(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_17(m, a, ...) m(a), MIRVEL_PP_MAP_16(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_18(m, a, ...) m(a), MIRVEL_PP_MAP_17(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_19(m, a, ...) m(a), MIRVEL_PP_MAP_18(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_20(m, a, ...) m(a), MIRVEL_PP_MAP_19(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_21(m, a, ...) m(a), MIRVEL_PP_MAP_20(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_22(m, a, ...) m(a), MIRVEL_PP_MAP_21(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_23(m, a, ...) m(a), MIRVEL_PP_MAP_22(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_24(m, a, ...) m(a), MIRVEL_PP_MAP_23(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_25(m, a, ...) m(a), MIRVEL_PP_MAP_24(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_26(m, a, ...) m(a), MIRVEL_PP_MAP_25(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_27(m, a, ...) m(a), MIRVEL_PP_MAP_26(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_28(m, a, ...) m(a), MIRVEL_PP_MAP_27(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_29(m, a, ...) m(a), MIRVEL_PP_MAP_28(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_30(m, a, ...) m(a), MIRVEL_PP_MAP_29(m, __VA_ARGS__)
#define MIRVEL_PP_MAP_31(m, a, ...) m(a), MIRVEL_PP_MAP_30(m, __VA_ARGS__)
// A step above 32 would also need one more parameter in ARG_N and one more number in the NARG
// countdown; otherwise the count never reaches it.
#define MIRVEL_PP_MAP_32(m, a, ...) m(a), MIRVEL_PP_MAP_31(m, __VA_ARGS__)
// clang-format on
