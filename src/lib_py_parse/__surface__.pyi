"""An empty module of the front-end package, beside the outline condenser:
importing it defines nothing.
"""
