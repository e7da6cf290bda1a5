# SPDX-License-Identifier: MIT
# The resampler has a kernel per CPU level; the plain run takes the best one
# the machine has, so the lower vector level is checked here with its cap.
if(TARGET test_chip_base)
  add_test(NAME ChipBase.ManyFrameResamplerMatchesTheLoop.avx2
           COMMAND test_chip_base --gtest_filter=ChipBase.ManyFrameResamplerMatchesTheLoop)
  set_tests_properties(ChipBase.ManyFrameResamplerMatchesTheLoop.avx2 PROPERTIES ENVIRONMENT "KORVEL_CPU_LEVEL=avx2")
endif()
