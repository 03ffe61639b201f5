# velmo_bindata(<library> RESOURCES <dir> [FALLBACK_APP <dir>])
# A static library holding the table of every file under RESOURCES, made by
# scripts/gen-bindata. The generator runs on every build (a new commit or a
# new front-end build changes the table) and rewrites its outputs only when
# their contents change, so the library recompiles only then.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(velmo_bindata lib)
  cmake_parse_arguments(ARG "" "RESOURCES;FALLBACK_APP" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${lib})
  set(table ${out}/bindata_table.cpp)
  set(blob ${out}/bindata_blob.bin)
  add_custom_target(${lib}_gen
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/gen-bindata
            --resources ${ARG_RESOURCES} --fallback-app "${ARG_FALLBACK_APP}"
            --source-root ${PROJECT_SOURCE_DIR} --out ${out}
    BYPRODUCTS ${table} ${blob}
    COMMENT "Embedded assets table"
    VERBATIM)
  add_library(${lib} STATIC ${table})
  add_dependencies(${lib} ${lib}_gen)
  # The table pulls the blob in with .incbin, which the compiler's own
  # dependency scan does not see.
  set_source_files_properties(${table} PROPERTIES OBJECT_DEPENDS ${blob})
  target_link_libraries(${lib} PUBLIC velmo_assets)
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/cmd)
  velmo_target_flags(${lib})
endfunction()
