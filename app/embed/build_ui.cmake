# Runs the page's Vite build into OUT (cmake -DUI=... -DNODE=... -DOUT=... -P).
set(vite ${UI}/node_modules/vite/bin/vite.js)
if(NOT EXISTS ${vite})
  message(FATAL_ERROR "Vite is not installed in ${UI}/node_modules: run scripts/setup (npm ci in app/ui); "
                      "the desktop window cannot be built without its page")
endif()
execute_process(COMMAND ${NODE} ${vite} build --logLevel warn --outDir ${OUT} --emptyOutDir
                WORKING_DIRECTORY ${UI} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the page's Vite build failed (${rc})")
endif()
if(NOT EXISTS ${OUT}/index.html)
  message(FATAL_ERROR "the page's Vite build wrote no index.html into ${OUT}")
endif()
