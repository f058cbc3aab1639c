# Script mode: cmake -DDIR=<tree> -DSYMBOL=<name> -DOUT=<file.cpp> -P embed_tree.cmake
# Writes the same embedded-tree source as vostrel_embed, for a tree that is
# only known at build time (the console build output).
file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE ${DIR} ${DIR}/*)
list(SORT _files)
set(body "// generated: embedded tree ${SYMBOL}\n#include \"base/embed.h\"\n#include <cstddef>\n")
set(i 0)
set(table "")
foreach(f IN LISTS _files)
  set(abs ${DIR}/${f})
  string(APPEND body "__asm__(\".section .rodata\\n.balign 16\\n.global vembed_${SYMBOL}_${i}\\nvembed_${SYMBOL}_${i}:\\n.incbin \\\"${abs}\\\"\\n.global vembed_${SYMBOL}_${i}_end\\nvembed_${SYMBOL}_${i}_end:\\n.byte 0\\n.previous\\n\");\n")
  string(APPEND body "extern \"C\" const unsigned char vembed_${SYMBOL}_${i}[]; extern \"C\" const unsigned char vembed_${SYMBOL}_${i}_end[];\n")
  string(APPEND table "  {\"${f}\", vembed_${SYMBOL}_${i}, static_cast<std::size_t>(vembed_${SYMBOL}_${i}_end - vembed_${SYMBOL}_${i})},\n")
  math(EXPR i "${i}+1")
endforeach()
string(APPEND body "namespace {\nconst vostrel::embed::File files_[] = {\n${table}  {nullptr, nullptr, 0}};\n}\n")
string(APPEND body "namespace vostrel::embed {\nconst Tree& ${SYMBOL}() { static const Tree t(files_, ${i}); return t; }\n}\n")
file(WRITE ${OUT} "${body}")
