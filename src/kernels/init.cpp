// Registration of torvalen_kernels, the library of the verbs' own compiled
// work beside torvalen's seven routines. Only this init is exported (every
// object of this library is compiled with hidden symbols); routines are
// reached through their registered symbols only.
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "kernels.h"

namespace {

const R_CallMethodDef kCallEntries[] = {
    {"tvk_entropy", reinterpret_cast<DL_FUNC>(&tvk_entropy), 3},
    {"tvk_gather", reinterpret_cast<DL_FUNC>(&tvk_gather), 3},
    {"tvk_grid_lag", reinterpret_cast<DL_FUNC>(&tvk_grid_lag), 6},
    {"tvk_grid_result", reinterpret_cast<DL_FUNC>(&tvk_grid_result), 1},
    {"tvk_group_shift", reinterpret_cast<DL_FUNC>(&tvk_group_shift), 4},
    {"tvk_joint_finish", reinterpret_cast<DL_FUNC>(&tvk_joint_finish), 7},
    {"tvk_joint_merge", reinterpret_cast<DL_FUNC>(&tvk_joint_merge), 3},
    {"tvk_joint_table", reinterpret_cast<DL_FUNC>(&tvk_joint_table), 8},
    {"tvk_joint_tally", reinterpret_cast<DL_FUNC>(&tvk_joint_tally), 8},
    {"tvk_lattice_lag", reinterpret_cast<DL_FUNC>(&tvk_lattice_lag), 8},
    {"tvk_lattice_nb", reinterpret_cast<DL_FUNC>(&tvk_lattice_nb), 2},
    {"tvk_periods", reinterpret_cast<DL_FUNC>(&tvk_periods), 2},
    {"tvk_row_plan", reinterpret_cast<DL_FUNC>(&tvk_row_plan), 6},
    {"tvk_shift", reinterpret_cast<DL_FUNC>(&tvk_shift), 5},
    {"tvk_shift_matrix", reinterpret_cast<DL_FUNC>(&tvk_shift_matrix), 3},
    {"tvk_string_codes", reinterpret_cast<DL_FUNC>(&tvk_string_codes), 1},
    {"tvk_threads", reinterpret_cast<DL_FUNC>(&tvk_threads), 1},
    {nullptr, nullptr, 0},
};

}  // namespace

extern "C" attribute_visible void R_init_torvalen_kernels(DllInfo* dll) {
    R_registerRoutines(dll, nullptr, kCallEntries, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, TRUE);
    tvk_register_fork_handler();
}
