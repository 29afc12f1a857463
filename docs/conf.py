"""Sphinx configuration of the kelosdk documentation.

The API reference is read from the installed package (its docstrings and
text signatures), so build from a venv where kelosdk is installed:

    python -m pip install '.[docs]'
    python -P -m sphinx -W --keep-going -n -b html docs docs/_build/html
"""

import importlib.metadata

project = "kelosdk"
author = "kelosdk developers"
copyright = "kelosdk developers"
release = importlib.metadata.version("kelosdk")
version = release

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.intersphinx",
]

source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
root_doc = "index"
exclude_patterns = ["_build"]

myst_enable_extensions = ["colon_fence", "deflist"]
# Headings become link targets, so pages can link to [text](data.md#frames).
myst_heading_anchors = 3

html_theme = "furo"
html_title = f"kelosdk {release}"

autodoc_member_order = "bysource"
autodoc_default_options = {"members": True, "undoc-members": True}
# The compiled modules' signatures come from their docstrings' first lines.
autodoc_docstring_signature = True

# No network while building: cross-references to Python and NumPy stay
# plain text (the nitpick_ignore entries below say which).
intersphinx_mapping = {}

nitpicky = True
nitpick_ignore_regex = [
    # Annotations of the records' fields and of the Python parts name
    # builtins and NumPy types; without intersphinx inventories (no network
    # in the build) Sphinx cannot resolve them.
    ("py:class", r"(builtins\.)?(int|float|str|bool|bytes|object|list|dict|tuple|None)"),
    ("py:class", r"(numpy|np)\..*"),
    ("py:class", r"(typing|collections\.abc|enum)\..*"),
]
