// The support test of the K5 grid-cluster filter (kernels 040 and 041); the CPU reference
// (cluster_grid.cpp) performs the same single-precision operations in the same order.
//
// The including kernel defines, before including this file, the accessors of its two sides (side 0 and
// side 1, each a point array and a grid):
//   vec2 clusterPoint(uint side, uint index);        // a correspondence's point
//   uint clusterCellStart(uint side, uint cell);     // first entry of a cell in the point indices
//   uint clusterCellCount(uint side, uint cell);     // entries of a cell
//   uint clusterPointIndex(uint side, uint entry);   // correspondence index of an entry

struct ClusterGridGeometry {
  int cols;
  int rows;
  float cell_size;
};

struct ClusterNeighbours {
  float distance[5];
  uint index[5];
};

// The cell of a coordinate along one axis: the coordinate over the cell size, truncated toward zero and
// clamped to [0, cells - 1]; a NaN goes to cell 0.
int clusterCellOf(float coordinate, float cell_size, int cells) {
  const float scaled = coordinate / cell_size;
  if (isnan(scaled) || scaled < 0.0) {
    return 0;
  }
  if (scaled >= float(cells)) {
    return cells - 1;
  }
  return min(int(scaled), cells - 1);
}

// Offers (d, j) to the five sorted entries: it goes before the first entry with a greater distance,
// after equal ones, and the fifth entry drops out. A distance that is not smaller than the fifth
// (also NaN) changes nothing.
void clusterOffer(inout ClusterNeighbours n, float d, uint j) {
  if (d < n.distance[4]) {
    if (d < n.distance[3]) {
      n.distance[4] = n.distance[3];
      n.index[4] = n.index[3];
      if (d < n.distance[2]) {
        n.distance[3] = n.distance[2];
        n.index[3] = n.index[2];
        if (d < n.distance[1]) {
          n.distance[2] = n.distance[1];
          n.index[2] = n.index[1];
          if (d < n.distance[0]) {
            n.distance[1] = n.distance[0];
            n.index[1] = n.index[0];
            n.distance[0] = d;
            n.index[0] = j;
          } else {
            n.distance[1] = d;
            n.index[1] = j;
          }
        } else {
          n.distance[2] = d;
          n.index[2] = j;
        }
      } else {
        n.distance[3] = d;
        n.index[3] = j;
      }
    } else {
      n.distance[4] = d;
      n.index[4] = j;
    }
  }
}

// The five nearest correspondences of point p of a side among the points in the window of cells around
// p's cell (cells off the grid are cut), visited row by row, column by column, in index order.
ClusterNeighbours clusterNeighbours(uint side, vec2 p, ClusterGridGeometry grid, int radius) {
  ClusterNeighbours n;
  for (int k = 0; k < 5; ++k) {
    n.distance[k] = 1e30;
    n.index[k] = 4294967295u;
  }
  const int col = clusterCellOf(p.x, grid.cell_size, grid.cols);
  const int row = clusterCellOf(p.y, grid.cell_size, grid.rows);
  const int row_first = radius > row ? 0 : row - radius;
  const int row_last = radius > grid.rows - 1 - row ? grid.rows - 1 : row + radius;
  const int col_first = radius > col ? 0 : col - radius;
  const int col_last = radius > grid.cols - 1 - col ? grid.cols - 1 : col + radius;
  for (int r = row_first; r <= row_last; ++r) {
    for (int c = col_first; c <= col_last; ++c) {
      const uint cell = uint(r * grid.cols + c);
      const uint start = clusterCellStart(side, cell);
      const uint count = clusterCellCount(side, cell);
      for (uint e = 0u; e < count; ++e) {
        const uint j = clusterPointIndex(side, start + e);
        const vec2 q = clusterPoint(side, j);
        precise const float dx = q.x - p.x;
        precise const float dy = q.y - p.y;
        precise const float d = dx * dx + dy * dy;
        clusterOffer(n, d, j);
      }
    }
  }
  return n;
}

// Whether correspondence i is supported with `own` as own side: the number of its own neighbours that
// are also among the neighbours of its partner point reaches min_support.
bool clusterSupported(uint own, uint partner, uint i, ClusterGridGeometry own_grid, ClusterGridGeometry partner_grid,
                      int radius, uint min_support) {
  const ClusterNeighbours mine = clusterNeighbours(own, clusterPoint(own, i), own_grid, radius);
  const ClusterNeighbours theirs = clusterNeighbours(partner, clusterPoint(partner, i), partner_grid, radius);
  uint support = 0u;
  for (int a = 0; a < 5; ++a) {
    if (mine.index[a] == 4294967295u) {
      continue;
    }
    for (int b = 0; b < 5; ++b) {
      if (mine.index[a] == theirs.index[b]) {
        ++support;
        break;
      }
    }
  }
  return support >= min_support;
}
