// Missing numeric values: the bit pattern of the missing value that a missing-value letter stands for.
#pragma once

// The missing value of `letter`: a double whose top two bytes are 0xFF 0xFF, whose third byte is the one's
// complement of the letter code and whose other five bytes are zero. "-" and "_" give the value written with
// "-"; "A" to "Z" and "a" to "z" the letter's value (lower case as upper case); any other character the
// ordinary missing value of "." (0xFFFFD1 followed by zeros).
double hsmisslet(int letter);
