// The .Call routines of torvalen_kernels, registered in init.cpp.
#ifndef TORVALEN_KERNELS_H
#define TORVALEN_KERNELS_H

#define R_NO_REMAP
#include <Rinternals.h>

SEXP tvk_grid_lag(SEXP x, SEXP shape, SEXP lags, SEXP from, SEXP block, SEXP into);
SEXP tvk_grid_result(SEXP length);
SEXP tvk_lattice_lag(SEXP x, SEXP nb, SEXP lags, SEXP cumulative, SEXP counts, SEXP ties,
                     SEXP levels, SEXP progress);
SEXP tvk_lattice_nb(SEXP geometry, SEXP rook);
SEXP tvk_shift(SEXP x, SEXP rows, SEXP lags, SEXP fill, SEXP from);
SEXP tvk_shift_matrix(SEXP x, SEXP lag, SEXP ts_class);
SEXP tvk_gather(SEXP x, SEXP src, SEXP fill);
SEXP tvk_group_shift(SEXP x, SEXP by, SEXP lags, SEXP fill);
SEXP tvk_row_plan(SEXP by, SEXP time, SEXP lags, SEXP fine, SEXP ties, SEXP within);
SEXP tvk_periods(SEXP days, SEXP unit);
SEXP tvk_joint_table(SEXP x, SEXP width, SEXP weights, SEXP floor, SEXP counts, SEXP use_na,
                     SEXP sparse, SEXP levels);
SEXP tvk_joint_tally(SEXP x, SEXP width, SEXP weights, SEXP span, SEXP tally, SEXP recode,
                     SEXP use_na, SEXP sparse);
SEXP tvk_joint_merge(SEXP tally, SEXP other, SEXP sparse);
SEXP tvk_joint_finish(SEXP tally, SEXP weighted, SEXP floor, SEXP counts, SEXP use_na, SEXP sparse,
                      SEXP levels);
// Strings as codes of their sorted categories (see joint.cpp).
SEXP tvk_string_codes(SEXP x);
// Entropy terms of listed counts (see joint.cpp).
SEXP tvk_entropy(SEXP x, SEXP floor, SEXP extra);

SEXP tvk_threads(SEXP n);

// Called once as the library loads.
void tvk_register_fork_handler();

#endif
