"""Example strategies; ``python -m tavril run`` runs ``moving_averages.py`` when given no file."""
import os

MOVING_AVERAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "moving_averages.py")
