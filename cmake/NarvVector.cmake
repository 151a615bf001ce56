# Vector maths for the CPU hot loops: Highway's maths templates, compiled with
# static dispatch into translation units of our own that are built for AVX2 +
# FMA. Nothing of Highway is needed at run time (it is header-only this way).
# Callers pick the AVX2 entry once at load with __builtin_cpu_supports("avx2")
# and ("fma"); the plain build stays the fallback.
find_path(NARV_HWY_INCLUDE hwy/contrib/math/math-inl.h)
if(NOT NARV_HWY_INCLUDE)
  message(FATAL_ERROR "Highway headers not found (Debian package libhwy-dev; scripts/setup.sh installs it)")
endif()

# narv_avx2_sources(<target> files...): builds the files for AVX2 + FMA, with
# Highway's static target then being AVX2.
set(NARV_AVX2_FLAGS -mavx2 -mfma -mbmi -mbmi2 -mf16c -DHWY_DISABLE_PCLMUL_AES)
function(narv_avx2_sources target)
  target_include_directories(${target} SYSTEM PRIVATE ${NARV_HWY_INCLUDE})
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target}
    PROPERTIES COMPILE_OPTIONS "${NARV_AVX2_FLAGS}")
endfunction()
