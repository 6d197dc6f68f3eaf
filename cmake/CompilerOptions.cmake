# Options shared by every target of the project.
#
# The arithmetic is bit-exact by contract, so two rules hold for every build:
#   -ffp-contract=off  no fused multiply-add: a*b+c must round twice, as written;
#   no -ffast-math     no reassociation, no flush-to-zero, NaN and infinity keep their meaning.
# -fno-math-errno is safe because nothing reads errno; it lets sqrt compile to one instruction.

add_library(morvexcalc_options INTERFACE)
add_library(morvexcalc::options ALIAS morvexcalc_options)

target_compile_options(morvexcalc_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX,C>:-Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
    -Wdouble-promotion -Wcast-qual -Wformat=2 -Wundef>
  $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual>
  -ffp-contract=off
  -fno-math-errno)

if(MORVEXCALC_WERROR)
  target_compile_options(morvexcalc_options INTERFACE -Werror)
endif()

if(MORVEXCALC_SANITIZE)
  target_compile_options(morvexcalc_options INTERFACE
    -fsanitize=${MORVEXCALC_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(morvexcalc_options INTERFACE -fsanitize=${MORVEXCALC_SANITIZE})
endif()
