# Test files compiled together as one translation unit each (tests/unit/<name>.cpp), so the
# headers they share are parsed once per batch instead of once per file. No two files of a batch
# define the same file-scope name unless identically (`namespace eh = ...`), and no file calls
# or qualifies a name that another file of its batch defines: helpers such as `Fixture` or `Mat`
# live in many files, and an overload from a neighbour could otherwise be chosen silently. A
# batch stays inside one of the sanitized builds' executables. A file in no batch compiles
# alone, so a new test file needs no entry here until it is worth adding to a batch.
set(LUMEXA_UNIT_TEST_BATCHES
  "absorber_capture_test absorber_test ai_block_test ai_row_listing_test alloc_utils_test
   banded_patterns_test boundary_release_test"
  "ai_iteration_test bessel_gamma_test boundary_test"
  "ai_matrix_test bases_test"
  "cmat_files_test coef_store_test column_codings_test conditional_tests_test constraints_test
   core_messages_test core_version_test data_record_test"
  "debug_utilities_test dense_absorber_test dense_inversion_test equation_order_file_test"
  "design_rows_test error_handler_test"
  "fa_structure_test fault_texts_test fit_bundle_test fit_driver_test fit_loop_test
   fixed_inverse_test formula_test fortran_format_test"
  "fit_context_test generalised_inversion_test glm_quadrature_step_test glm_quadrature_test
   handles_test"
  "ginverse_insert_test glm_codes_test glm_families_test glm_step_test"
  "inplace_inversion_test inverse_elements_test inverse_store_search_test iteration_listing_test
   iteration_log_test json_reader_test known_structures_test kr_sizes_test"
  "iterative_fit_test iterative_solver_test kr_refits_test linear_predictor_test
   linked_lists_test listings_test mbf_test"
  "kr_statistics_test model_record_test"
  "leverages_test matern_test"
  "node_product_test ordering_runs_test ordering_setup_test ordering_test outlier_statistics_test
   predict_absorb_test predict_variance_test"
  "orthodont_test parameter_update_test predict_kinds_test"
  "own_structure_test predict_design_test"
  "r_message_routing_test random_draw_test random_numbers_test read_options_test
   record_vectors_test reorder_store_test residual_test restraint_test"
  "result_names_test ridge_step_test"
  "score_copy_test scores_test sorting_test spatial_dispatch_test strings_test
   symbolic_factor_test"
  "setup_codes_test supernode_test symmetric_inversion_test"
  "spatial_structures_test structure_rows_sparse_known_test"
  "term_capture_test term_list_test thread_team_test trait_patterns_test us_eigen_test"
  "term_table_test us_rank_one_test us_update_listing_test"
  "variance_models_test variance_packing_test variance_parameters_test varstruct_kernels_test
   varstruct_known_inverse_test wald_table_test wald_test"
  "varstruct_correlation_test varstruct_driver_test varstruct_time_series_test workspace_test
   xfa_known_solve_test")
