// Numbers written for people, the same in every locale: a program that called
// setlocale(LC_ALL, "") (GTK does) would otherwise print "64,8" under a
// comma-decimal locale.
#pragma once

#include <string>

namespace larkspire::platform {

// printf's "%.<digits>f" with a decimal point whatever the locale; "?" for a
// value that cannot be written.
std::string fixedDecimal(double value, int digits);

}  // namespace larkspire::platform
